/*
 * Drives a WebSocket exchange over one socket for tests. The constructor sends a raw request and
 * parses the answer head, and any body, out of the socket's bytes; send() and next() then write
 * and read frames. Bytes read by fill() collect in pending_, which the constructor, next() and
 * fill() all share. Whatever follows the head or body stays in pending_, so frames the server sent
 * right after its answer are not lost. ended_ records that the peer closed or the read failed,
 * after which fill() reads nothing more.
 */
#include "ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <random>
#include <stdexcept>

namespace http::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

WsClient::WsClient(unsigned short port, const std::string& request)
    : connection_(port), fd_(connection_.fd()) {
  connection_.send(request);

  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t end;
  // Reads until the blank line that ends the head appears; the head and the body share one
  // 5-second deadline.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) throw std::runtime_error("no answer head");
  const std::string head = pending_.substr(0, end);
  // Drops the head and its CRLFCRLF, leaving any following bytes in pending_.
  pending_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // Takes the three characters after the first space: "HTTP/1.1 101 Switching Protocols" gives
  // "101", so status 101.
  answer_.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // line_end starts at the end of the status line, and each pass reads the line after it; the last
  // header line has no CRLF after it within head, so it is taken to the end of head and ends the
  // loop.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are lowercased so lookups such as "content-length" match any case; values lose
    // surrounding spaces and tabs.
    answer_.headers.emplace(lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  // A 101 answer is taken to have no body; everything after the head is left for next() to read as
  // frames.
  if (answer_.status == 101) return;
  // A missing Content-Length means an empty body.
  const std::size_t length = std::stoul(answer_.header("content-length").value_or("0"));
  while (pending_.size() < length)
    if (!fill(deadline)) throw std::runtime_error("answer body cut short");
  answer_.body = pending_.substr(0, length);
  pending_.erase(0, length);
}

void WsClient::send(int opcode, std::string_view payload) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string frame;
  // FIN bit set with the opcode in the low bits, so every frame sent is final.
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    // Client frames carry the mask bit; a payload under 126 bytes puts its length in the same
    // byte.
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    // Otherwise 126 marks a 16-bit big-endian length: 300 bytes becomes 0x01 0x2C. This form
    // covers payloads up to 65535 bytes.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  char mask[4];
  // Four random mask bytes from a per-thread generator, sent ahead of the payload.
  for (char& m : mask) m = static_cast<char>(random());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  connection_.send(frame);
}

std::optional<Frame> WsClient::next(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pending_.size() >= 2) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
      std::size_t header = 2;
      // The low seven bits give the length or mark an extended one: 126 means two more length
      // bytes, 127 means eight.
      std::uint64_t length = byte(1) & 0x7f;
      // Frames from a server must be unmasked, so a set mask bit ends the read with an exception.
      if (byte(1) & 0x80) throw std::runtime_error("the server masked a frame");
      if (length == 126) header = 4;
      if (length == 127) header = 10;
      if (pending_.size() >= header) {
        if (header > 2) {
          length = 0;
          for (std::size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
        }
        // A frame is returned only once its whole payload is buffered; otherwise more is read.
        if (pending_.size() >= header + length) {
          // Only the opcode bits of the first byte are kept; FIN and the reserved bits are
          // dropped.
          Frame frame{byte(0) & 0x0f, pending_.substr(header, length)};
          pending_.erase(0, header + length);
          return frame;
        }
      }
    }
    // A closed connection with no complete frame left gives a Frame whose opcode is Frame::end.
    if (ended_) return Frame{};
    // A time-out gives nullopt; when fill() instead found the connection ended, the loop comes
    // round and reports the end.
    if (!fill(deadline) && !ended_) return std::nullopt;
  }
}

bool WsClient::fill(Clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is rounded down to milliseconds, and none left counts as a time-out.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupting poll or recv does not end the wait; the call is retried against the
    // same deadline.
    if (ready < 0 && errno == EINTR) continue;
    // A time-out or poll error returns false without marking the connection ended.
    if (ready <= 0) return false;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 (peer closed) or failing marks the end.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    // Returns after one chunk; callers loop until they have what they need.
    return true;
  }
}

std::string upgrade_request(const std::string& host, const std::vector<std::string>& extra,
                            const std::string& method, const std::string& target,
                            const std::string& version) {
  // Request line, Host and the upgrade headers, with a fixed key and version 13.
  std::string out = method + " " + target + " " + version + "\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Each extra line gets its CRLF; the final CRLF ends the head.
  for (const auto& line : extra) out += line + "\r\n";
  return out + "\r\n";
}

}  // namespace http::test
