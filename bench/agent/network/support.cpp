/*
 * Supplies what the network benchmarks share: a threaded runtime, a scratch folder on a real disk,
 * an agent with its own keys and store, a loopback TCP link with a handshaken connection at each
 * end, and an engine that runs network::ready for one peer. An Engine needs the agent's state and
 * a link's initiator, so both must exist first. Its destructor cancels the coroutine if it still
 * runs, then waits for its end.
 */
#include "support.hpp"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/network/engine.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"

namespace network_bench {

using namespace std::chrono_literals;

// The work guard keeps io_.run() from returning while no handlers are queued, so the threads live
// until the destructor resets it.
Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Threads are joined last, after the guard is dropped and stop() makes every run() call return;
// joining first would wait forever.
Runtime::~Runtime() {
  pool_.shutdown();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

namespace {

// Falls back to /var/tmp when TAVORIN_BENCH_DIR is unset.
fs::path bench_folder() {
  const char* env = std::getenv("TAVORIN_BENCH_DIR");
  return env != nullptr ? fs::path(env) : fs::path("/var/tmp");
}

}  // namespace

// Returns why the folder cannot host a bench, or nullopt. A failing statfs, for example on a
// missing folder, and a tmpfs folder both disqualify it.
std::optional<std::string> unsuitable_folder() {
  struct statfs info {};
  const fs::path folder = bench_folder();
  if (::statfs(folder.c_str(), &info) != 0) return folder.string() + " cannot be read";
  if (info.f_type == TMPFS_MAGIC)
    return folder.string() + " is on tmpfs; set TAVORIN_BENCH_DIR to a folder on a disk";
  return std::nullopt;
}

BenchDir::BenchDir(const char* name) {
  std::string pattern = (bench_folder() / (std::string(name) + "-XXXXXX")).string();
  // mkdtemp creates the folder and rewrites the six X's in place with a unique suffix, which is
  // why pattern is passed as mutable data.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // canonical resolves symlinks, so path_ names the same folder as the canonical data_dir the
  // Agent stores.
  path_ = fs::canonical(pattern);
}

BenchDir::~BenchDir() {
  std::error_code ignored;
  // Errors are collected rather than thrown, so a failed cleanup never throws from the destructor.
  fs::remove_all(path_, ignored);
}

Agent::Agent(const fs::path& dir, const state::Timing& timing)
    : keys(transport::keypair()), data_dir(dir) {
  // The device name is the folder's last component, for example "agent" for .../agent.
  device = {transport::device_id(keys.public_key), dir.filename().string(), "linux"};
  // spool and downloads are created before State::create, so the downloads setting names an
  // existing folder.
  for (const char* sub : {"spool", "downloads"}) fs::create_directories(dir / sub);
  state = state::State::create({
      .store = store::Store::open(dir / "tavorin.sqlite3"),
      .device = device,
      .private_key = keys.private_key,
      .token = std::string(64, 'f'),
      .data_dir = fs::canonical(dir),
      .settings = {(dir / "downloads").string(), 4ull << 30},
      .http_port = 0,
      .tcp_port = 0,
      .registry = nullptr,
      .timing = timing,
  });
}

void pair(Agent& a, Agent& b) {
  // Each side pins the other's device with its hex public key.
  a.state->store.pin(b.device, transport::crypto::hex(b.keys.public_key));
  b.state->store.pin(a.device, transport::crypto::hex(a.keys.public_key));
}

Link connect(Runtime& rt, const std::vector<std::uint8_t>& initiator_key,
             const std::vector<std::uint8_t>& responder_key) {
  using asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  Link link;
  rt.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the OS choose a free loopback port; dial reads it back from local_endpoint().
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    auto dial = [&]() -> asio::awaitable<std::optional<transport::Connection>> {
      tcp::socket s(ex);
      co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_return co_await transport::Connection::connect(std::move(s), initiator_key, true, false);
    };
    auto accept = [&]() -> asio::awaitable<std::optional<transport::Connection>> {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      co_return co_await transport::Connection::connect(std::move(s), responder_key, false, false);
    };
    // Dial and accept run together through &&, since each handshake needs the other side.
    auto [initiator, responder] = co_await (dial() && accept());
    link.initiator.emplace(std::move(*initiator));
    link.responder.emplace(std::move(*responder));
  }());
  return link;
}

Engine::Engine(Runtime& rt, std::shared_ptr<state::State> state, transport::Connection& connection,
               std::string peer_id, std::string token)
    : strand_(asio::make_strand(rt.executor())) {
  // The engine keeps the close receiver and the alive sender; their other ends go into
  // state->active under peer_id, replacing any earlier entry.
  auto [close_tx, close_rx] = runtime::make_watch(false);
  auto [alive_tx, alive_rx] = runtime::make_watch(false);
  close_.emplace(std::move(close_rx));
  alive_.emplace(std::move(alive_tx));
  state->active.with_lock([&](auto& map) {
    map.insert_or_assign(peer_id,
                         state::Active{token, std::move(close_tx), std::move(alive_rx), false});
  });
  // The handler turns the coroutine's end into a string: "returned" on a normal exit, otherwise
  // the exception's text. ended() reads it without blocking.
  auto promise = std::make_shared<std::promise<std::string>>();
  outcome_ = promise->get_future().share();
  asio::co_spawn(strand_, network::ready(std::move(state), connection, peer_id, token),
                 asio::bind_cancellation_slot(cancel_.slot(), [promise](std::exception_ptr e) {
                   std::string message = "returned";
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     message = x.what();
                   }
                   promise->set_value(message);
                 }));
}

Engine::~Engine() {
  // On the engine's strand and only while it runs: its end, on the same strand,
  // is the last use of the signal's handler.
  std::promise<void> emitted;
  asio::post(strand_, [this, &emitted] {
    if (outcome_.wait_for(0s) != std::future_status::ready)
      cancel_.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Waiting for the post and then for the outcome keeps members alive until the coroutine has
  // ended.
  emitted.get_future().wait();
  outcome_.wait();
}

std::optional<std::string> Engine::ended() const {
  if (outcome_.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return outcome_.get();
}

state::Timing wake_only() {
  state::Timing t;
  // A one-hour tick and silence keep these timers from firing during a run shorter than an hour.
  t.tick = std::chrono::hours(1);
  t.silence = std::chrono::hours(1);
  return t;
}

}  // namespace network_bench
