#include "agent/main/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/api/api.hpp"
#include "agent/discovery/avahi.hpp"
#include "agent/discovery/discovery.hpp"
#include "agent/files/primitives.hpp"
#include "agent/files/recover.hpp"
#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "agent/log/version.hpp"
#include "agent/main/data_dir.hpp"
#include "agent/main/identity.hpp"
#include "agent/main/shutdown.hpp"
#include "agent/main/stop_watchdog.hpp"
#include "agent/mobile/recover.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "agent/network/dial.hpp"
#include "agent/network/listen.hpp"
#include "agent/network/manual.hpp"
#include "agent/state/state.hpp"
#include "agent/updates/updater.hpp"
#include "agent/upgrade/leftovers.hpp"
#include "agent/upgrade/startup_lock.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/thread_name.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Opens, binds and listens; throws the system error of the failing step.
tcp::acceptor bind_listener(asio::io_context& io, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  close_on_exec(acceptor.native_handle());
  // Lets a restarted agent take its port back at once; never SO_REUSEPORT, which
  // would let two agents share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

tavorin::Error system_error(const boost::system::system_error& e) {
  return tavorin::Error::io(std::error_code(e.code().value(), std::generic_category()));
}

// Which port could not be bound, and the option that picks another.
std::string port_hint(const tcp::endpoint& endpoint, const boost::system::error_code& code,
                      std::string_view option) {
  const std::string where = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  return (code == asio::error::address_in_use ? where + " is in use" : where + " cannot be bound") +
         "; pass " + std::string(option) + " with another port, or 0 for a free one";
}

// The peer port falls back to an ephemeral one only when the port is taken.
tcp::acceptor bind_peer_listener(asio::io_context& io, uint16_t port) {
  const tcp::endpoint wanted(asio::ip::address_v4::any(), port);
  try {
    return bind_listener(io, wanted);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::address_in_use) {
      throw system_error(e)
          .context("LAN TCP bind failed")
          .hint(port_hint(wanted, e.code(), "--tcp-port"));
    }
  }
  try {
    tcp::acceptor fallback = bind_listener(io, tcp::endpoint(wanted.address(), 0));
    // The ready line shows the new port, but peers given the old one dial in vain.
    logging::warn("tavorin_agent",
                  "peer port in use; listening on another that peers configured for it will "
                  "not reach",
                  {{"requested", port}, {"tcp_port", fallback.local_endpoint().port()}});
    return fallback;
  } catch (const boost::system::system_error& e) {
    throw system_error(e);
  }
}

tcp::acceptor bind_http_listener(asio::io_context& io, uint16_t port) {
  const tcp::endpoint wanted(asio::ip::address_v4::loopback(), port);
  try {
    return bind_listener(io, wanted);
  } catch (const boost::system::system_error& e) {
    throw system_error(e)
        .context("local HTTP port is unavailable")
        .hint(port_hint(wanted, e.code(), "--http-port"));
  }
}

// Each --peer value in order; the first bad one ends start-up, with the value
// and the form it should have had.
void add_manual_peers(state::State& state, const std::vector<std::string>& peers) {
  for (const auto& peer : peers) {
    try {
      network::add_manual(state, peer);
    } catch (const tavorin::Error& e) {
      throw e.hint("got --peer " + peer +
                   "; expected --peer <64 hex digits>@192.168.1.20:38762 (the other agent's "
                   "device ID, IP address and TCP port)");
    }
  }
}

using transport::crypto::hex;

// --web-dir as given; else "web" beside the executable when it exists; else "web/dist".
// Without the folder the page answers 404, so the log says where it was looked for.
fs::path web_directory(const Args& args) {
  std::vector<fs::path> candidates;
  if (args.web_dir) {
    candidates.push_back(*args.web_dir);
  } else {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) candidates.push_back(exe.parent_path() / "web");
    candidates.push_back(fs::path("web") / "dist");
  }
  std::string tried;
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return dir;
    tried += (tried.empty() ? "" : ", ") + fs::absolute(dir, ec).string();
  }
  logging::warn("tavorin_agent", "web folder not found; the page will answer 404",
                {{"tried", tried}});
  return candidates.back();
}

void sync_data_dir(const fs::path& dir) {
  files::sync_dir(dir);
  if (dir.has_parent_path() && dir.parent_path() != dir) files::sync_dir(dir.parent_path());
}

}  // namespace

void run(const Args& args, RunOptions options) {
  // Step 3: data directory and locks. The agent lock outlives everything below.
  DataDir data_dir = open_data_dir(args.data_dir);
  // Armed by the first signal, it ends the process should the stop below wedge,
  // the log's last writes included: it goes after the log.
  StopWatchdog watchdog(data_dir.path / "logs", options.watchdog);
  // Step 4: from here on, events go to the daily log files.
  logging::Guard log_guard = logging::start(data_dir.path);

  // Held by pointer so that a store job outlasting the stop's wait can leave it to the
  // process's exit instead of delivering into a destroyed one.
  auto context = std::make_unique<asio::io_context>();
  asio::io_context& io = *context;
  // Declared after the io_context: pool work completes into it, so the pool must stop
  // first, including on a failed start-up.
  runtime::PoolOwner pool;

  store::Store store = store::Store::open(data_dir.path / "tavorin.sqlite3");
  const Identity identity = load_identity(store);
  const protocol::Device device = load_device(store, identity.device_id, args.name);
  const protocol::Settings settings = load_settings(store, data_dir.path);
  sync_data_dir(data_dir.path);

  tcp::acceptor peer_listener = bind_peer_listener(io, args.tcp_port);
  const uint16_t tcp_port = peer_listener.local_endpoint().port();
  tcp::acceptor http_listener = bind_http_listener(io, args.http_port);
  const uint16_t http_port = http_listener.local_endpoint().port();

  auto registry = mobile_trust::Registry::open(store, identity.device_id);
  const std::string token = hex(transport::keypair().private_key);
  auto state = state::State::create(state::Init{
      .store = store,
      .device = device,
      .private_key = identity.private_key,
      .token = token,
      .data_dir = data_dir.path,
      .settings = settings,
      .http_port = http_port,
      .tcp_port = tcp_port,
      .registry = registry,
      .timing = {},
  });

  // No upload survives a restart; their reservations would hold quota for ever.
  store.release_all_uploads();

  // The local API, from its router to the end of its drain; the shutdown watcher
  // withdraws `mdns` when it runs.
  auto serve_local = [&](std::shared_ptr<discovery::Responder> mdns) -> asio::awaitable<void> {
    const fs::path web_dir = co_await runtime::run_blocking(
        runtime::blocking_pool(), [&args] { return web_directory(args); });
    const updates::Updater updater = updates::Updater::create(
        web_dir, data_dir.path, args.http_port, options.updates, options.agent_args);
    // Staging folders that a killed agent or helper left behind. No helper
    // runs on this data directory while this start held the update lock (an
    // agent the helper starts leaves the folders to the next start), and
    // those of other data directories hold their folders' locks.
    if (updater.install() && !upgrade::started_by_helper()) {
      const fs::path parent = updater.install()->parent_path();
      const upgrade::Leftovers left = co_await runtime::run_blocking(
          runtime::blocking_pool(), [&parent] { return upgrade::remove_leftovers(parent); });
      // One line each however many there were.
      if (left.removed > 0)
        logging::info("tavorin_agent::updates", "removed leftover update folders",
                      {{"count", left.removed}, {"parent", parent}});
      if (left.failed > 0)
        logging::warn("tavorin_agent::updates", "could not remove leftover update folders",
                      {{"count", left.failed}, {"error", *left.first_failure}});
    }
    const runtime::CancellationToken watcher_token = updater.cancel();
    const runtime::CancellationToken deadline_token = updater.cancel();
    http::Server server(io.get_executor(), std::move(http_listener),
                        api::router(state, web_dir, updater,
                                    {.mobile_session_length = options.mobile_session_length}),
                        http::loopback_options());
    // The listeners go in before the ready line: whoever reacts to the line with
    // SIGTERM gets the graceful stop, not the default action.
    ShutdownSignal signal(io.get_executor(), watchdog);

    const std::string ready = "Tavorin " + std::string(version) + " ready at " + state->origin +
                              " (TCP " + std::to_string(tcp_port) + ")\n";
    std::fputs(ready.c_str(), stdout);
    // A parent waiting on a pipe must see the line at once.
    std::fflush(stdout);
    logging::info("tavorin_agent", "agent started",
                  {{"origin", state->origin}, {"tcp_port", tcp_port}});

    server.start();
    if (options.on_serving) options.on_serving(io.get_executor(), store);
    auto serve = [&]() -> asio::awaitable<void> {
      co_await shutdown_watcher(state, std::move(signal), watcher_token, std::move(mdns));
      // A download on the blocking pool would hold the pool's shutdown, and
      // the whole stop, for as long as the release site stalls.
      updater.stop();
      watchdog.reached(StopStep::http_drain, server.connections());
      // After a hand-off the update's own deadline bounds the drain.
      if (watcher_token.is_cancelled()) {
        server.drain();
        co_await server.drained();
      } else {
        co_await drain_within(server, options.stop_drain_deadline);
      }
    };
    if (co_await serve_until_deadline(serve(), deadline_token, options.update_drain_deadline)) {
      logging::warn("tavorin_agent", "forcing shutdown after update drain deadline");
    }
  };

  // The rest runs on the runtime; the body is one task on it.
  auto body = [&]() -> asio::awaitable<void> {
    // Messages, transfers and the spool are consistent again before anything
    // else can touch them; a failure here ends start-up.
    co_await files::recover(*state);
    co_await mobile::recover(*state);
    add_manual_peers(*state, args.peer);
    // The discovery loop runs on the runtime, not on this body's strand.
    std::shared_ptr<discovery::Responder> mdns;
    if (!args.no_mdns) {
      mdns = co_await asio::co_spawn(io.get_executor(),
                                     discovery::start(state, discovery::make_avahi_responder),
                                     asio::use_awaitable);
    }
    network::start_reconnect(io.get_executor(), state);
    network::start_listener(io.get_executor(), std::move(peer_listener), state);

    // Whenever serving ends (drained, deadline or failure), the peer tasks are
    // stopped and awaited before the runtime goes: a session parked on a store
    // job or the blocking pool would otherwise resume into a destroyed runtime.
    std::exception_ptr failure;
    try {
      co_await serve_local(std::move(mdns));
    } catch (...) {
      failure = std::current_exception();
    }
    watchdog.reached(StopStep::peer_tasks, state->tasks.size());
    state->tasks.stop();
    co_await state->tasks.wait();
    if (failure) std::rethrow_exception(failure);
  };

  // The body runs on a strand: Asio's `||` hands a cancellation to the losing
  // side, and on a bare multi-threaded executor that cancellation can race the
  // loser's start and be lost, leaving the stop waiting for ever.
  auto done = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
  // The main thread runs the body alongside the worker threads.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&io] {
      runtime::name_this_thread("tavorin-io");
      io.run();
    });
  }
  auto work = asio::make_work_guard(io);
  std::thread waiter([&] {
    done.wait();
    watchdog.reached(StopStep::blocking_pool);
    // Detached work still on the pool (an upload's clean-up, a verification hash)
    // finishes while the runtime runs, so its caller sees the result; work asked for
    // from now on is refused. The stop is queued behind those callers' resumptions.
    pool.shutdown();
    watchdog.reached(StopStep::runtime_threads);
    asio::post(io, [&] {
      work.reset();
      io.stop();
    });
  });
  io.run();
  waiter.join();
  for (auto& t : threads) t.join();
  // Nothing asks the store for more now, but a job asked for before the threads
  // ended (by a task the pool's last results resumed) may still be running; its
  // outcome goes into the io_context, whoever holds the last store handle. By the
  // store's pool wait every job queued has run or expired.
  watchdog.reached(StopStep::store_work);
  if (!store.wait_idle(store::Options{}.pool_wait)) {
    logging::warn("tavorin_agent", "store work still running at stop");
    static_cast<void>(context.release());
  }
  watchdog.reached(StopStep::log);
  done.get();  // rethrows the body's error
}

}  // namespace agent
