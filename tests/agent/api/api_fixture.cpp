/*
 * A test harness for the local API. ApiLog gathers the agent's log lines in memory. ApiAgent
 * starts a whole agent on loopback: a fresh temporary data directory, a store, the shared state,
 * an optional peer listener and the HTTP server with the real router. Tests then drive it with raw
 * HTTP requests and seed trust records, observations and sessions straight into the state. Notices
 * from the event subscription are counted in pending_notices_, which both notices() and
 * wait_notices() consume. The destructor stops the pieces in the agent's own order before it
 * deletes the directory.
 */
#include "api_fixture.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/api/api.hpp"
#include "agent/mobile/session.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "agent/network/listen.hpp"
#include "agent/updates/updater.hpp"
#include "protocol/ids.hpp"
#include "protocol/json.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace api_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Appends each log line under the shared mutex; the Shared block is held by shared_ptr, so the
// lines outlive the sink that logging owns.
class Capture final : public logging::Sink {
 public:
  explicit Capture(std::shared_ptr<ApiLog::Shared> shared) : shared_(std::move(shared)) {}
  void write(std::chrono::sys_days, std::string_view line) override {
    std::lock_guard lock(shared_->mutex);
    shared_->lines.emplace_back(line);
  }
  void flush() override {}

 private:
  std::shared_ptr<ApiLog::Shared> shared_;
};

// mkdtemp replaces the XXXXXX in place and creates a directory with that unique name; canonical
// returns its resolved path.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-api-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

}  // namespace

// The debug filter keeps the "DEBUG ... API request failed" lines that the tests search; the parse
// result is dereferenced as it stands.
ApiLog::ApiLog() : shared_(std::make_shared<Shared>()) {
  logging::Options options;
  options.filter = *logging::Filter::parse("tavorin_agent=debug");
  options.sink = std::make_unique<Capture>(shared_);
  guard_.emplace(logging::start(std::move(options)));
}

ApiLog::~ApiLog() = default;

// The first call resets the guard to end logging, then copies the lines once; later calls return
// that copy, so anything logged after the first call is not seen.
const std::vector<std::string>& ApiLog::lines() {
  if (guard_) {
    guard_.reset();
    std::lock_guard lock(shared_->mutex);
    lines_ = shared_->lines;
  }
  return lines_;
}

// A line is kept only if it contains every part as a substring; with no parts, every line matches.
std::vector<std::string> ApiLog::matching(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Each agent gets a new key pair, and its id is derived from the public key.
ApiAgent::ApiAgent(AgentOptions options) : data_dir_(make_temp_dir()), name_(options.name) {
  const auto keys = transport::keypair();
  id_ = transport::device_id(keys.public_key);
  public_key_ = keys.public_key;

  // As start-up does: bind first, then build the state with the bound ports.
  tcp::acceptor http_listener(runtime_.executor(),
                              tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 lets the system pick a free port, which is read back here so the state and host() use
  // the real one.
  port_ = http_listener.local_endpoint().port();
  std::optional<tcp::acceptor> peer_listener;
  // Without this option tcp_port_ keeps its default value and no peer listener runs.
  if (options.peer_listener) {
    peer_listener.emplace(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp_port_ = peer_listener->local_endpoint().port();
  }
  std::filesystem::create_directories(data_dir_ / "spool");
  std::filesystem::create_directories(data_dir_ / "downloads");
  std::filesystem::create_directories(data_dir_ / "web");

  auto store = store::Store::open(data_dir_ / "tavorin.sqlite3");
  state_ = state::State::create({
      .store = store,
      .device = {id_, options.name, "linux"},
      .private_key = keys.private_key,
      .token = http::test::kToken,
      .data_dir = data_dir_,
      .settings = {(data_dir_ / "downloads").string(), options.max_file_size},
      .http_port = port_,
      .tcp_port = tcp_port_,
      .registry = mobile_trust::Registry::open(store, id_),
      .timing = options.timing,
  });
  // The device and settings rows are written at once so the GET answers and the stored rows agree
  // before any change.
  state_->store.put("device", protocol::Device{id_, options.name, "linux"});
  state_->store.put("settings",
                    protocol::Settings{(data_dir_ / "downloads").string(), options.max_file_size});
  store_closed_.watch(store.watch(), "the agent's store");
  // The subscription is taken before the server starts, so no notice that a request causes is
  // missed.
  receiver_.emplace(state_->events.subscribe());
  // This sets the baseline that wakes() measures against.
  wake_generation_ = state_->outbox.listen().generation;

  if (peer_listener)
    network::start_listener(runtime_.executor(), std::move(*peer_listener), state_);

  const auto web_dir = data_dir_ / "web";
  server_ = std::make_unique<http::Server>(
      runtime_.executor(), std::move(http_listener),
      api::router(state_, web_dir,
                  updates::Updater::create(web_dir, data_dir_, 0, upgrade::Config{}),
                  {.mobile_session_length = options.mobile_session_length}),
      http::test::TestServer::fast_options());
  server_->start();
}

ApiAgent::~ApiAgent() {
  // As the agent's stop: the phone session first, so its listener drains too.
  // Its connections (one lingering after a refused body, say) end on their own
  // shortly: wait for the session to be let go, or the frames still holding it
  // go with the io_context and leak.
  std::weak_ptr<mobile::Session> phone;
  // If the slot is locked at this moment, phone stays empty and the wait below ends at once.
  if (auto slot = state_->mobile.try_lock()) phone = **slot;
  try {
    runtime_.run(mobile::shutdown(*state_));
  } catch (const std::exception&) {
  }
  // Waits at most 500 × 10 ms, about 5 s, for the session to be released.
  for (int i = 0; i < 500 && !phone.expired(); ++i) std::this_thread::sleep_for(10ms);
  server_->drain();
  try {
    runtime_.run(server_->drained());
  } catch (const std::exception&) {
  }
  // The peer network's tasks (accept loop, sessions, pairing dials) end before
  // the runtime goes, as at the agent's stop.
  state_->tasks.stop();
  try {
    runtime_.run(state_->tasks.wait());
  } catch (const std::exception&) {
  }
  // Tasks still waiting go with the io_context, after the store's worker has handed
  // over what it still held.
  runtime_.shutdown(state_->store);
  server_.reset();
  receiver_.reset();
  state_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(data_dir_, ignored);
}

// Builds the raw HTTP/1.1 request text, so a test can also send it on its own connection without
// waiting for the reply.
std::string ApiAgent::request(const std::string& method, const std::string& target,
                              const std::string& body,
                              const std::vector<std::string>& headers) const {
  // Case-insensitive match of a header name followed directly by a colon; "content-type: x" counts
  // as Content-Type.
  const auto has = [&](std::string_view name) {
    for (const auto& h : headers)
      if (h.size() > name.size() &&
          http::iequals(std::string_view(h).substr(0, name.size()), name) && h[name.size()] == ':')
        return true;
    return false;
  };
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n";
  // Only methods other than GET and HEAD carry the Origin and token headers.
  if (method != "GET" && method != "HEAD") {
    out += "Origin: " + origin() + "\r\n";
    out += std::string("x-tavorin-token: ") + http::test::kToken + "\r\n";
  }
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty() && !has("content-type")) out += "Content-Type: application/json\r\n";
  // A bodyless DELETE or POST still gets "Content-Length: 0", unless the caller supplied its own
  // length.
  if (!has("content-length") && (!body.empty() || (method != "GET" && method != "HEAD")))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

Reply ApiAgent::call(const std::string& method, const std::string& target, const std::string& body,
                     const std::vector<std::string>& headers) const {
  // One new connection per call; a HEAD reply is read without a body.
  Client client(port_);
  client.send(request(method, target, body, headers));
  return client.read(method == "HEAD");
}

// Drains every event waiting now, without blocking. A lagged event adds its missed count as
// notices. Any other kind ends the loop. Returns the total and resets it to zero.
std::size_t ApiAgent::notices() {
  for (;;) {
    const auto event = receiver_->try_recv();
    if (event.kind == runtime::BroadcastEvent::Kind::notice) {
      ++pending_notices_;
    } else if (event.kind == runtime::BroadcastEvent::Kind::lagged) {
      pending_notices_ += event.missed;
    } else {
      break;
    }
  }
  return std::exchange(pending_notices_, 0);
}

// Consumes exactly count notices and leaves any surplus for later; with 0 pending and count 1, a
// lagged event with 3 missed sets pending to 3 and leaves 2.
bool ApiAgent::wait_notices(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_notices_ < count) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    auto event = runtime_.run(runtime::with_timeout(left, receiver_->recv()));
    if (!event) return false;
    if (event->kind == runtime::BroadcastEvent::Kind::notice) ++pending_notices_;
    if (event->kind == runtime::BroadcastEvent::Kind::lagged) pending_notices_ += event->missed;
    if (event->kind == runtime::BroadcastEvent::Kind::closed) return false;
  }
  pending_notices_ -= count;
  return true;
}

// Returns how far the outbox generation advanced since the last call, then moves the baseline to
// now.
std::uint64_t ApiAgent::wakes() {
  const auto now = state_->outbox.listen().generation;
  return now - std::exchange(wake_generation_, now);
}

// Passes the device's own id as the second argument of pin, whereas the overload for another
// ApiAgent passes the hex of that agent's public key.
void ApiAgent::trust(const protocol::Device& device, bool revoked) {
  state_->store.pin(device, device.id);
  if (revoked) state_->store.revoke(device.id);
}

void ApiAgent::observe(const protocol::Device& device, std::vector<std::string> addresses,
                       std::uint16_t port, bool online, bool paired) {
  // Replaces any earlier observation of the same id, stamped with the current time.
  state_->observations.with_lock([&](auto& map) {
    map.insert_or_assign(device.id, state::Observation{device, std::move(addresses), port, online,
                                                       paired, protocol::now_ms()});
  });
}

// Both watches start false. The agent's Active entry keeps the close sender and the alive
// receiver, and the test gets the opposite ends. Any earlier entry for the id is replaced.
FakeSession register_session(state::State& state, const std::string& id) {
  auto [close_tx, close_rx] = runtime::make_watch(false);
  auto [alive_tx, alive_rx] = runtime::make_watch(false);
  state.active.with_lock([&](auto& map) {
    map.insert_or_assign(
        id, state::Active{"session-token", std::move(close_tx), std::move(alive_rx), false});
  });
  return {std::move(close_rx), std::move(alive_tx)};
}

void ApiAgent::observe(const ApiAgent& other) {
  observe(other.device(), {"127.0.0.1"}, other.tcp_port(), false, false);
}

void ApiAgent::trust(const ApiAgent& other) {
  state_->store.pin(other.device(), transport::crypto::hex(other.public_key()));
}

// Returns 64 copies of digit; '1' gives "111…1".
std::string device_id(char digit) {
  return std::string(64, digit);
}

protocol::Device peer(char digit, std::string name) {
  return {device_id(digit), std::move(name), "linux"};
}

// Gives a quoted JSON string with its escapes, so tabs and line feeds arrive escaped in a request
// body.
std::string json_text(std::string_view text) {
  protocol::json::Writer w;
  w.string(text);
  return std::move(w).take();
}

}  // namespace api_test
