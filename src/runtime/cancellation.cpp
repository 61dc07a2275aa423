/*
 * A shared flag plus a wait queue: cancel sets the flag and wakes every parked waiter under the
 * core's mutex, and cancelled() parks until that happens.
 */
#include "runtime/cancellation.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

struct CancellationToken::Core final : detail::WaitCore {
  std::atomic<bool> cancelled{false};
  detail::WaitQueue waiters;
  void abandoned(detail::Waiter&) override {}
};

CancellationToken::CancellationToken() : core_(std::make_shared<Core>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(core_->mutex);
  core_->cancelled.store(true, std::memory_order_release);
  core_->waiters.wake_all();
}

bool CancellationToken::is_cancelled() const {
  return core_->cancelled.load(std::memory_order_acquire);
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  return wait_on(core_);
}

boost::asio::awaitable<void> CancellationToken::wait_on(std::shared_ptr<Core> core) {
  if (core->cancelled.load(std::memory_order_acquire)) co_return;
  detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(core->mutex);
    // Rechecked under the mutex that cancel also holds, so a cancel landing after the unlocked
    // check is either seen here or finds this waiter already queued.
    if (core->cancelled.load(std::memory_order_relaxed)) co_return;
    wait.enqueue();
  }
  co_await wait.woken();
}

}  // namespace runtime
