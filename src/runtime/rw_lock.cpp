/*
 * Implements AsyncRwLock on a Core that the lock, its guards and pending acquires share, so a
 * guard or wait may outlive the lock object. Under the core's mutex it keeps the reader count, the
 * writer flag and an arrival-ordered wait queue. A request takes the lock at once only when nobody
 * is queued; otherwise it queues. Each release or departure runs admit(), which counts ownership
 * for waiters before waking them.
 */
#include "runtime/rw_lock.hpp"

#include <cstddef>

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
}  // namespace

struct AsyncRwLock::Core final : detail::WaitCore {
  std::size_t readers = 0;
  bool writer = false;
  detail::WaitQueue waiters;

  // With `mutex` held, for a request that has not queued.
  bool try_take(bool exclusive) {
    // Refusing whenever someone is queued keeps arrival order: a new reader cannot overtake a
    // queued writer.
    if (writer || !waiters.empty()) return false;
    if (exclusive) {
      if (readers > 0) return false;
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  // With `mutex` held: admit waiters in arrival order while they fit. The ownership is
  // counted here, before they resume.
  void admit() {
    // Example: two readers hold the lock, queue [writer, reader]. The writer waits for readers to
    // reach 0; once admitted, the writer check stops the loop and the reader stays queued.
    while (detail::Waiter* next = waiters.front()) {
      if (writer) return;
      if (next->kind == kWriter) {
        if (readers > 0) return;
        writer = true;
      } else {
        ++readers;
      }
      waiters.wake_one();
    }
  }

  void release(bool exclusive) {
    if (exclusive)
      writer = false;
    else
      --readers;
    admit();
  }

  // Ownership that admit() already counted for this waiter is given back as if its guard unlocked.
  void abandoned(detail::Waiter& w) override { release(w.kind == kWriter); }
  // A writer that gave up no longer holds back the readers queued behind it.
  void left(detail::Waiter&) override { admit(); }
};

AsyncRwLock::AsyncRwLock() : core_(std::make_shared<Core>()) {}

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The old ownership is returned before this guard takes over the other's core.
    unlock();
    core_ = std::move(other.core_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

void AsyncRwLock::Guard::unlock() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->release(exclusive_);
  }
  // Reset outside the lock: dropping the last reference destroys the core and its mutex.
  core_.reset();
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_read() {
  std::lock_guard lock(core_->mutex);
  if (!core_->try_take(false)) return std::nullopt;
  return Guard(core_, false);
}

std::optional<AsyncRwLock::Guard> AsyncRwLock::try_write() {
  std::lock_guard lock(core_->mutex);
  if (!core_->try_take(true)) return std::nullopt;
  return Guard(core_, true);
}

std::size_t AsyncRwLock::waiter_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiters.size();
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::read() {
  return acquire(core_, false);
}
boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::write() {
  return acquire(core_, true);
}

boost::asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(std::shared_ptr<Core> core,
                                                                bool exclusive) {
  {
    std::lock_guard lock(core->mutex);
    if (core->try_take(exclusive)) co_return Guard(core, exclusive);
  }
  detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(core->mutex);
    // Checking again under the lock that enqueues leaves no gap for a release to pass unseen.
    if (core->try_take(exclusive)) co_return Guard(core, exclusive);
    wait.enqueue(exclusive ? kWriter : kReader);
  }
  // Woken means admitted: the ownership was counted for us.
  co_await wait.woken();
  co_return Guard(core, exclusive);
}

}  // namespace runtime
