#pragma once
// Real tavorin-agent processes driven as the web page drives them: HTTP with
// the agent's own Host and Origin and the per-run token, JSON bodies, and the
// change WebSocket for notices. An agent can be killed with SIGKILL and started
// again on the same data directory; its peers are reached through relays.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/records.hpp"

class AgentChild;

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

struct Reply {
  int status = 0;
  std::string body;
  protocol::json::Value json() const { return protocol::json::parse(body); }
  // The "error" member of an error answer, "" when there is none.
  std::string error() const;
};

// One blocking HTTP exchange with 127.0.0.1:`port` (Beast, a fresh connection).
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string body);

// The change WebSocket of one agent: a thread counts its notices so that a test
// can wait for the next one instead of sleeping.
class Notices {
 public:
  Notices(std::uint16_t port, const std::string& token);
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  std::uint64_t seen() const;
  // Waits for a notice after `after` was seen, at most `limit`.
  void wait_past(std::uint64_t after, Millis limit) const;
  // Waits until the agent closes the stream; false when `limit` passes first.
  bool wait_end(Millis limit) const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t seen_ = 0;
  bool ended_ = false;
  std::thread reader_;
};

// How an agent process is started, when not as the build's tavorin-agent with
// ports chosen by the system and the web folder `root`/web.
struct Launch {
  std::string binary{};             // empty: the build's tavorin-agent
  std::uint16_t http_port = 0;      // 0: any free port
  std::filesystem::path web_dir{};  // empty: `root`/web
};

class Agent {
 public:
  // Nothing runs until `start`; the data directory lives under `root`.
  Agent(std::filesystem::path root, std::string name, Launch launch = {});
  ~Agent();

  // Starts the process with `extra` arguments after the common ones, waits for
  // its ready line, reads the token and opens the WebSocket.
  void start(std::vector<std::string> extra = {});
  void kill();  // SIGKILL and reap
  void stop();  // SIGTERM, and the exit status must be 0
  // Waits for the process to end on its own: its exit status (-1 when killed
  // by a signal), or nothing after `limit` (it then stays running).
  std::optional<int> wait_exit(Millis limit);
  // Waits until the agent closes its change WebSocket.
  bool stream_ends(Millis limit) const;
  bool running() const { return child_ != nullptr; }

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& data_dir() const { return data_; }
  std::string peer_arg(std::uint16_t port) const;

  Reply get(const std::string& target) const;
  Reply send(const std::string& method, const std::string& target, std::string json = "") const;
  // A multipart upload of one file, as the page's file picker sends it.
  Reply upload(const std::string& peer_id, const std::string& filename,
               const std::string& content) const;

  // The typed views the tests read.
  std::vector<protocol::Message> messages(const std::string& peer_id) const;
  std::vector<protocol::Transfer> transfers() const;
  std::optional<protocol::Transfer> transfer(const std::string& id) const;
  protocol::json::Value devices() const;

  // Re-checks `ready` at every notice (and at least every 250 ms) until it
  // holds; false when `limit` passes first.
  bool wait_for(const std::function<bool()>& ready, Millis limit = 60s) const;

 private:
  Reply request(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::string body) const;

  std::filesystem::path data_;
  std::string name_;
  Launch launch_;
  std::unique_ptr<AgentChild> child_;
  std::unique_ptr<Notices> notices_;
  std::string id_;
  std::string token_;
  std::uint16_t http_port_ = 0;
  std::uint16_t tcp_port_ = 0;
};

// The member `key` of an object, or a null value.
const protocol::json::Value& member(const protocol::json::Value& object, std::string_view key);

// Everything an agent wrote to its daily logs in `data_dir`, for the errors
// that reach a person only there.
std::string logs_of(const std::filesystem::path& data_dir);

std::string sha256_hex(const std::string& bytes);
std::string random_bytes(std::size_t size, std::uint32_t seed);

}  // namespace e2e
