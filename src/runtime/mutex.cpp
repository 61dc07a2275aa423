/*
 * Implements AsyncMutex by handing ownership over directly. Release wakes the oldest waiter while
 * `locked` stays true, and that waiter returns a Guard without checking again. `locked` becomes
 * false only when nobody is queued, which is why try_lock finding it false means the queue is
 * empty.
 */
#include "runtime/mutex.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

struct AsyncMutex::Core final : detail::WaitCore {
  bool locked = false;
  detail::WaitQueue waiters;

  // With `mutex` held: hand the lock to the oldest waiter, or free it.
  void release() {
    if (!waiters.wake_one()) locked = false;
  }
  void abandoned(detail::Waiter&) override { release(); }
};

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->release();
  }
  // Dropped only after the std::mutex is unlocked, since this may be the last reference to the
  // core that owns that mutex.
  core_.reset();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(core_->mutex);
  if (core_->locked) return std::nullopt;
  core_->locked = true;
  return Guard(core_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(core_->mutex);
  return core_->locked;
}

std::size_t AsyncMutex::waiter_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return acquire(core_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::acquire(std::shared_ptr<Core> core) {
  {
    std::lock_guard lock(core->mutex);
    if (!core->locked) {
      core->locked = true;
      co_return Guard(core);
    }
  }
  // The mutex was released before the Wait was built, so the state is checked again before
  // enqueueing.
  detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(core->mutex);
    if (!core->locked) {
      core->locked = true;
      co_return Guard(core);
    }
    wait.enqueue();
  }
  // Woken means the lock was handed over: it is ours.
  co_await wait.woken();
  co_return Guard(core);
}

}  // namespace runtime
