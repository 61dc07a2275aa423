#include "agent/main/shutdown.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/discovery/responder.hpp"
#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "agent/main/stop_watchdog.hpp"
#include "agent/mobile/session.hpp"
#include "agent/state/state.hpp"
#include "runtime/pool.hpp"
#include "runtime/timeout.hpp"

namespace agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct ShutdownSignal::Impl {
  explicit Impl(const asio::any_io_executor& ex) : requested(ex) {}
  asio::posix::stream_descriptor requested;
  StopWatchdog* watchdog = nullptr;
  std::exception_ptr failure;
};

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex, StopWatchdog& watchdog)
    : impl_(std::make_unique<Impl>(ex)) {
  try {
    watchdog.install();
    const int fd = ::fcntl(watchdog.requested(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "stop signal");
    impl_->requested.assign(fd);
    impl_->watchdog = &watchdog;
  } catch (...) {
    impl_->failure = std::current_exception();
  }
}

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex, std::exception_ptr failure)
    : impl_(std::make_unique<Impl>(ex)) {
  impl_->failure = std::move(failure);
}

ShutdownSignal::~ShutdownSignal() = default;
ShutdownSignal::ShutdownSignal(ShutdownSignal&&) noexcept = default;

asio::awaitable<void> ShutdownSignal::wait() {
  if (impl_->failure) std::rethrow_exception(impl_->failure);
  // Readable for good once a signal came: nothing to read, nothing lost.
  co_await impl_->requested.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::use_awaitable);
}

void ShutdownSignal::reached(StopStep step, std::size_t count) {
  if (impl_->watchdog != nullptr) impl_->watchdog->reached(step, count);
}

namespace {

// Asio's `||` waits for one side to succeed, so a side that fails would leave the
// race to the other one: a broken signal listener to the update token, a failed
// server to a deadline that never comes without a hand-off. Gives the failure, if any.
asio::awaitable<std::exception_ptr> failure_of(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Any reply ends the wait; none in time, or a reply channel that closes empty, is
// only logged: the stop goes on either way.
asio::awaitable<void> withdraw_mdns(discovery::Responder& mdns, runtime::Duration limit) {
  std::optional<runtime::Receiver<discovery::Stopped>> reply;
  try {
    reply.emplace(mdns.shutdown());
  } catch (const std::exception&) {
    co_return;
  }
  auto stopped = co_await runtime::with_timeout(limit, reply->recv());
  if (!stopped || !*stopped) {
    logging::warn("tavorin_agent", "mDNS shutdown did not complete within three seconds");
  }
}

}  // namespace

asio::awaitable<void> shutdown_watcher(std::shared_ptr<state::State> state, ShutdownSignal signal,
                                       runtime::CancellationToken update_token,
                                       std::shared_ptr<discovery::Responder> mdns) {
  auto first = co_await (failure_of(signal.wait()) || update_token.cancelled());
  if (first.index() == 0 && std::get<0>(first)) {
    try {
      std::rethrow_exception(std::get<0>(first));
    } catch (const std::exception& e) {
      logging::warn("tavorin_agent", "shutdown signal listener failed", {{"error", e}});
    }
  }
  // A lock another program holds on the database would otherwise keep every
  // store job of the stop waiting its whole busy wait, past the watchdog.
  // What gives up was never acknowledged: acknowledgements follow commits.
  state->store.stop_waiting();
  // Long file work (a copy into a download folder on another disk, a whole
  // file hashed) ends now instead of holding up the stop; the next start
  // does it again.
  runtime::blocking_pool().request_stop();
  signal.reached(StopStep::phone_session);
  co_await mobile::shutdown(*state);
  if (mdns) {
    signal.reached(StopStep::dns_sd);
    co_await withdraw_mdns(*mdns, state->timing.mdns_shutdown);
    mdns.reset();
  }
}

asio::awaitable<void> drain_within(http::Server& server, std::chrono::milliseconds limit) {
  server.drain();
  const std::size_t cut = co_await server.drained_within(limit);
  if (cut > 0) {
    logging::info("tavorin_agent", "HTTP drain deadline passed; connections closed",
                  {{"connections", cut}});
  }
}

asio::awaitable<void> drain_deadline(runtime::CancellationToken update_token,
                                     std::chrono::milliseconds after) {
  co_await update_token.cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> serve_until_deadline(asio::awaitable<void> serving,
                                           runtime::CancellationToken update_token,
                                           std::chrono::milliseconds after) {
  auto outcome = co_await (failure_of(std::move(serving)) || drain_deadline(update_token, after));
  if (outcome.index() == 1) co_return true;
  if (auto failure = std::get<0>(outcome)) std::rethrow_exception(failure);
  co_return false;
}

}  // namespace agent
