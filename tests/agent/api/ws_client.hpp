#pragma once
// A blocking WebSocket client for tests: it sends the raw upgrade request it is
// given, reads the answer head, and then speaks frames byte for byte, so a test
// sees whether the server sent a Close frame or simply ended the connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/support.hpp"

namespace http::test {

struct Frame {
  enum : int { end = -1 };  // the connection ended (EOF or reset) instead of a frame
  int opcode = end;
  std::string payload;
};

class WsClient {
 public:
  static constexpr int kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

  // Connects to 127.0.0.1:`port`, sends `request` and reads the answer (its body
  // too, when it is not a 101).
  WsClient(unsigned short port, const std::string& request);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  const Reply& answer() const { return answer_; }

  // One final, masked frame.
  void send(int opcode, std::string_view payload);
  // The next frame, or nothing when none has come within `limit`.
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // Reads more into `pending_` within the deadline; false on time-out, and
  // `ended_` set when the connection ended.
  bool fill(std::chrono::steady_clock::time_point deadline);

  Client connection_;  // connects and sends; reads are this class's own
  int fd_;
  std::string pending_;
  bool ended_ = false;
  Reply answer_;
};

// An upgrade request for `target` with the usual client headers and `extra` lines.
std::string upgrade_request(const std::string& host, const std::vector<std::string>& extra,
                            const std::string& method = "GET",
                            const std::string& target = "/api/v1/ws",
                            const std::string& version = "HTTP/1.1");

}  // namespace http::test
