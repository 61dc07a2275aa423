#pragma once
// A whole local API in-process: a shared state over a fresh store in a temporary
// data directory, the agent's real router served by the real server on
// 127.0.0.1:0, a counter of change notices and a capture of the log. Tests talk
// to it with the raw client, so they see exactly the bytes a browser would.
//
//   ApiLog log;                       // one per test: the log is process-wide
//   ApiAgent agent;
//   auto reply = agent.call("PATCH", "/api/v1/device", R"({"name":"Bob"})");
//   EXPECT_EQ(agent.notices(), 1u);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "agent/state/state.hpp"
#include "http/support.hpp"
#include "network/support.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/support.hpp"
#include "runtime/watch.hpp"

namespace api_test {

using http::test::Client;
using http::test::Reply;
using Runtime = runtime::test::Runtime;
using namespace std::chrono_literals;

// Captures every log event from construction on, DEBUG included.
class ApiLog {
 public:
  ApiLog();
  ~ApiLog();
  ApiLog(const ApiLog&) = delete;
  ApiLog& operator=(const ApiLog&) = delete;

  // Stops the log (writing out everything queued) and returns its lines; later
  // calls return the same lines. Events are queued on the thread that logs them,
  // so whatever happened before this call is in.
  const std::vector<std::string>& lines();
  // Lines holding every one of `parts`.
  std::vector<std::string> matching(const std::vector<std::string>& parts);

  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<logging::Guard> guard_;
  std::vector<std::string> lines_;
};

struct AgentOptions {
  std::string name = "Own device";
  std::uint64_t max_file_size = 1024;
  // Run the peer network's accept loop on 127.0.0.1:0 (its port becomes
  // `State.tcp_port`); without it the port is 0 and nothing listens.
  bool peer_listener = false;
  state::Timing timing = {};
  // How long a phone session lasts.
  std::chrono::milliseconds mobile_session_length = std::chrono::minutes(10);

  // A peer on the network with the peer tests' short waits.
  static AgentOptions peer(std::string name) {
    AgentOptions o;
    o.name = std::move(name);
    o.max_file_size = 1ull << 30;
    o.peer_listener = true;
    o.timing = network_test::short_timing();
    return o;
  }
};

class ApiAgent {
 public:
  explicit ApiAgent(AgentOptions options = {});
  ~ApiAgent();
  ApiAgent(const ApiAgent&) = delete;
  ApiAgent& operator=(const ApiAgent&) = delete;

  state::State& state() { return *state_; }
  const std::shared_ptr<state::State>& shared_state() { return state_; }
  Runtime& runtime() { return runtime_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& id() const { return id_; }
  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::vector<std::uint8_t> public_key() const { return public_key_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  protocol::Device device() const { return {id_, name_, "linux"}; }

  // Records `other` as observed at its loopback peer port (as `--peer` would).
  void observe(const ApiAgent& other);
  // Pins `other`'s key here, as a finished pairing would.
  void trust(const ApiAgent& other);

  // A request with the agent's Host; a change (any method but GET and HEAD) also
  // carries the Origin and the token. A body is sent as JSON and its length
  // declared unless `headers` name a content type or length.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      const std::vector<std::string>& headers = {}) const;
  // Sends one request on a fresh connection and reads the answer.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::vector<std::string>& headers = {}) const;
  Reply get(const std::string& target) const { return call("GET", target); }

  // Change notices sent since the last call (or since construction), without waiting.
  std::size_t notices();
  // Waits up to `limit` until `count` notices have come since the last call to
  // `notices` or `wait_notices`, then counts them as taken; false on the time-out.
  bool wait_notices(std::size_t count, std::chrono::milliseconds limit = 5000ms);

  // Outbox wake-ups since the last call (or since construction).
  std::uint64_t wakes();

  // Seeds a trust record for a device (key 64 hex digits, derived from the id).
  void trust(const protocol::Device& device, bool revoked = false);
  // Records an observation of a device, as discovery or --peer would.
  void observe(const protocol::Device& device, std::vector<std::string> addresses = {"127.0.0.1"},
               std::uint16_t port = 1, bool online = true, bool paired = false);

 private:
  std::filesystem::path data_dir_;
  std::string id_;
  std::vector<std::uint8_t> public_key_;
  runtime::test::ExpectGone store_closed_;
  Runtime runtime_;
  std::string name_;
  unsigned short port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::shared_ptr<state::State> state_;
  std::optional<runtime::Broadcast::Receiver> receiver_;
  std::size_t pending_notices_ = 0;
  std::uint64_t wake_generation_ = 0;
  std::unique_ptr<http::Server> server_;
};

// A live session of a device registered as the peer session does; the test
// plays its teardown through these ends.
struct FakeSession {
  runtime::WatchReceiver<bool> close;
  runtime::WatchSender<bool> alive;
};
FakeSession register_session(state::State& state, const std::string& id);

// A device id of one repeated hex digit, and a device record with it.
std::string device_id(char digit);
protocol::Device peer(char digit, std::string name);

// A JSON string literal of `text` (quotes and escapes).
std::string json_text(std::string_view text);

}  // namespace api_test
