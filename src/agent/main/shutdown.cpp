#include "agent/main/shutdown.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/main/logging.hpp"
#include "agent/mobile/session.hpp"
#include "agent/state/state.hpp"

namespace agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct ShutdownSignal::Impl {
  explicit Impl(const asio::any_io_executor& ex) : signals(ex) {}
  asio::signal_set signals;
  std::exception_ptr failure;
};

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {
  try {
    impl_->signals.add(SIGTERM);
    impl_->signals.add(SIGINT);
  } catch (...) {
    impl_->failure = std::current_exception();
  }
}

ShutdownSignal::~ShutdownSignal() = default;
ShutdownSignal::ShutdownSignal(ShutdownSignal&&) noexcept = default;

asio::awaitable<void> ShutdownSignal::wait() {
  if (impl_->failure) std::rethrow_exception(impl_->failure);
  co_await impl_->signals.async_wait(asio::use_awaitable);
}

asio::awaitable<void> shutdown_watcher(std::shared_ptr<state::State> state, ShutdownSignal signal,
                                       runtime::CancellationToken update_token) {
  try {
    co_await (signal.wait() || update_token.cancelled());
  } catch (const std::exception& e) {
    logging::warn("tavorin_agent", "shutdown signal listener failed", {{"error", e}});
  }
  co_await mobile::shutdown(*state);
}

asio::awaitable<void> drain_deadline(runtime::CancellationToken update_token,
                                     std::chrono::milliseconds after) {
  co_await update_token.cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace agent
