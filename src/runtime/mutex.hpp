#pragma once
// An async mutex whose guard may be held across co_await: the per-device gate and
// the phone-session slot. Strictly FIFO: unlock hands the lock to the oldest waiter,
// so a busy device cannot starve anyone. A waiter that is cancelled (a time-out race,
// a cancelled parent) or destroyed while waiting leaves the queue, and a lock handed
// to a waiter that vanished before resuming is passed on, so the mutex can never end
// up owned by nobody. Not recursive: a task that locks it twice waits for itself.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/value_guard.hpp"

namespace runtime {

class AsyncMutex {
  struct Core;

 public:
  // Ownership of the lock; releases it when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    // Releases early; a no-op when already released.
    void unlock();
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock in arrival order. Throws operation_aborted when cancelled
  // before the lock was handed over.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free and nobody is queued for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;
  // Tasks queued for the lock (for tests and diagnostics).
  std::size_t waiter_count() const;

 private:
  // Holds the core, not the AsyncMutex: the wait never touches `this`.
  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// A value that only the holder of an async mutex may touch, e.g. the phone session.
template <typename T>
class Mutex {
 public:
  using Guard = detail::ValueGuard<AsyncMutex::Guard, T>;

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The Mutex must outlive its guards.
  boost::asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  std::optional<Guard> try_lock() {
    auto lock = mutex_.try_lock();
    if (!lock) return std::nullopt;
    return Guard(std::move(*lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace runtime
