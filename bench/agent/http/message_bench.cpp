// The road of a text message between two in-process agents on loopback:
// the time from POST /api/v1/messages on A until B has stored the message (its
// change notice and the row), for 1,000 messages one after another, against the
// time of one Store::insert_message alone measured in the same run (the road
// holds several durable commits: A's insert, B's insert, A's "sent").
//
//   http_message_bench [messages]
//
// Prints p50 and p99 of both and their ratios. The folder is TAVORIN_BENCH_DIR
// when set, else the system's temporary folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.hpp"
#include "agent/http/server.hpp"
#include "agent/network/dial.hpp"
#include "agent/network/listen.hpp"
#include "agent/state/state.hpp"
#include "agent/updates/updater.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/pool.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Both agents are created with this 64-character token, and the client sends the same value in
// x-tavorin-token with every POST.
const std::string kToken(64, 'a');

// Builds "<base>/<name>-XXXXXX"; mkdtemp replaces the six X characters in place and creates the
// folder, so each agent and the baseline store get a fresh folder even when several runs share the
// same base.
std::filesystem::path fresh_dir(const char* name) {
  const char* base = std::getenv("TAVORIN_BENCH_DIR");
  std::string pattern =
      ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
       (std::string(name) + "-XXXXXX"))
          .string();
  // mkdtemp writes into the string's own buffer, so the returned pattern is the path that was
  // actually created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One agent: its runtime, state, local API and peer listener.
class Agent {
 public:
  // Members are built in declaration order, so io_ exists before work_ takes a guard on it. The
  // guard keeps io_.run() from returning while no work is queued, which holds the four threads
  // until the destructor resets it.
  explicit Agent(const char* name) : dir_(fresh_dir(name)), work_(asio::make_work_guard(io_)) {
    const auto keys = transport::keypair();
    public_key_ = keys.public_key;
    device_ = {transport::device_id(keys.public_key), name, "linux"};
    for (const char* sub : {"spool", "downloads", "web"})
      std::filesystem::create_directories(dir_ / sub);
    // Binding to port 0 lets the system pick free ports. They are read here, before the acceptors
    // are moved away, so that State and the peer listener learn the real numbers.
    tcp::acceptor http(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor peers(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    http_port_ = http.local_endpoint().port();
    tcp_port_ = peers.local_endpoint().port();
    state_ = state::State::create({
        .store = store::Store::open(dir_ / "tavorin.sqlite3"),
        .device = device_,
        .private_key = keys.private_key,
        .token = kToken,
        .data_dir = dir_,
        .settings = {(dir_ / "downloads").string(), 1u << 30},
        .http_port = http_port_,
        .tcp_port = tcp_port_,
        .registry = nullptr,
        .timing = {},
    });
    // The listener and the server only queue work on io_; nothing runs until the threads below
    // call run().
    network::start_listener(io_.get_executor(), std::move(peers), state_);
    server_ = std::make_unique<http::Server>(
        io_.get_executor(), std::move(http),
        api::router(state_, dir_ / "web",
                    updates::Updater::create(dir_ / "web", dir_, 0, upgrade::Config{})));
    server_->start();
    // Four threads run io_, so handlers of the HTTP server and of the peer link can run at the
    // same time.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Agent() {
    server_->drain();
    state_->tasks.stop();
    // run() blocks this thread on a future that is completed by code running on io_, so both waits
    // must come before io_.stop() and the joins; after that, nothing would resume the coroutines.
    run(state_->tasks.wait());
    run(server_->drained());
    pool_.shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // A store job still running delivers into io_, which must outlive it.
    if (!state_->store.wait_idle(std::chrono::seconds(10)))
      std::fprintf(stderr, "a store job still ran 10 s after the stop\n");
    // The server and the state are released before the folder they use is removed.
    server_.reset();
    state_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Spawns the coroutine on io_ and blocks the caller until it finishes; use_future returns its
  // value or rethrows its exception here.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Pins the other agent's device together with its hex-encoded public key in this agent's store;
  // main does this in both directions.
  void trust(const Agent& other) {
    state_->store.pin(other.device_, transport::crypto::hex(other.public_key_));
  }
  void observe(const Agent& other) {
    state_->observations.with_lock([&](auto& map) {
      map.insert_or_assign(
          other.device_.id,
          state::Observation{
              other.device_, {"127.0.0.1"}, other.tcp_port_, false, false, protocol::now_ms()});
    });
  }
  // main calls this on A only, and only A holds an observation, so the link is dialled from A's
  // side.
  void start_reconnect() { network::start_reconnect(io_.get_executor(), state_); }
  bool connected(const std::string& id) {
    return state_->active.with_lock([&](auto& map) { return map.contains(id); });
  }

  state::State& state() { return *state_; }
  const std::string& id() const { return device_.id; }
  unsigned short http_port() const { return http_port_; }

 private:
  std::filesystem::path dir_;
  // Declared after dir_ and before work_, threads_, state_ and server_, so it outlives all of them
  // when they are destroyed.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  runtime::PoolOwner pool_{2};
  std::vector<std::uint8_t> public_key_;
  protocol::Device device_;
  unsigned short http_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::shared_ptr<state::State> state_;
  std::unique_ptr<http::Server> server_;
};

// Takes a copy, so sorting does not reorder the caller's samples. The index is floor(p·n), capped
// at n−1: with 1,000 samples, p 0.50 picks index 500 and p 0.99 picks index 990; with 50 samples,
// 0.99·50 = 49.5 gives 49, the largest sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns a non-numeric argument into 0.
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;

  // Baseline: one insert alone, on a store of its own.
  std::vector<double> insert_ms;
  {
    // The baseline runs on its own store, so agent traffic never shares its commits. The inner
    // block closes the store before its folder is removed.
    const auto dir = fresh_dir("tavorin-message-bench-store");
    {
      const auto store = store::Store::open(dir / "tavorin.sqlite3");
      for (int i = 0; i < count; ++i) {
        const protocol::Message m{protocol::new_uuid(),
                                  std::string(64, 'b'),
                                  protocol::Direction::outgoing,
                                  "hello",
                                  protocol::now_ms(),
                                  protocol::MessageStatus::pending};
        // Only the insert is timed; the uuid and timestamp are made before the clock starts.
        const auto start = Clock::now();
        store.insert_message(m);
        insert_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    }
    std::filesystem::remove_all(dir);
  }

  Agent a("tavorin-message-bench-a");
  Agent b("tavorin-message-bench-b");
  a.trust(b);
  b.trust(a);
  a.observe(b);
  a.start_reconnect();
  // Polls every 10 ms and gives up once 20 s have passed without both sides listing each other as
  // active.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!(a.connected(b.id()) && b.connected(a.id()))) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the agents did not connect\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One synchronous client connection is kept open for every message; no_delay sends each small
  // request at once instead of holding it back.
  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), a.http_port()));
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  const std::string host = "127.0.0.1:" + std::to_string(a.http_port());
  // The subscription is taken before the first POST, so none of B's notices can be missed.
  auto received = b.state().events.subscribe();

  std::vector<double> road_ms;
  for (int i = 0; i < count; ++i) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/api/v1/messages", 11};
    request.set(bhttp::field::host, host);
    request.set(bhttp::field::origin, "http://" + host);
    request.set("x-tavorin-token", kToken);
    request.set(bhttp::field::content_type, "application/json");
    // For i = 7 the body is {"peer_id":"<B's id>","body":"message 7"}.
    request.body() =
        R"({"peer_id":")" + b.id() + R"(","body":"message )" + std::to_string(i) + R"("})";
    request.prepare_payload();
    // The clock starts before the write, so each sample covers A's handling, the delivery and B's
    // commit.
    const auto start = Clock::now();
    bhttp::write(socket, request);
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    if (response.result_int() != 200) {
      std::fprintf(stderr, "POST failed: %s\n", response.body().c_str());
      return 1;
    }
    // B's notice after its commit; the row count tells this message from others.
    for (;;) {
      b.run(runtime::with_timeout(std::chrono::seconds(10), received.recv()));
      // Every earlier iteration waited for its own row, so reaching i + 1 rows means this message
      // is stored; other notices just loop back to recv().
      if (b.state().store.messages(a.id()).size() == static_cast<std::size_t>(i + 1)) break;
      if (Clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "message %d did not arrive\n", i);
        return 1;
      }
    }
    road_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }

  const double insert50 = percentile(insert_ms, 0.50), insert99 = percentile(insert_ms, 0.99);
  const double road50 = percentile(road_ms, 0.50), road99 = percentile(road_ms, 0.99);
  std::printf("messages: %d\n", count);
  std::printf("Store::insert_message alone: p50 %.3f ms  p99 %.3f ms\n", insert50, insert99);
  std::printf("POST on A until stored on B: p50 %.3f ms  p99 %.3f ms (aim: p50 <= 2 ms)\n", road50,
              road99);
  // For example, a road p50 of 1.8 ms over an insert p50 of 0.6 ms prints 3.00.
  std::printf("ratio to one insert: p50 %.2f  p99 %.2f\n", road50 / insert50, road99 / insert99);
  return 0;
}
