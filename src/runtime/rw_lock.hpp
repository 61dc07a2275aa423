#pragma once
// An async reader-writer lock whose guards may be held across co_await: the own
// device and the settings are read during file work that waits on the pool. Fair in
// arrival order: a writer waits for the readers before it and holds back the readers
// after it, so a stream of readers cannot starve it. Cancelled or destroyed waiters
// leave the queue like those of AsyncMutex.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/detail/value_guard.hpp"

namespace runtime {

class AsyncRwLock {
  struct Core;

 public:
  // Shared or exclusive ownership, released when destroyed. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    void unlock();
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<Core> core, bool exclusive)
        : core_(std::move(core)), exclusive_(exclusive) {}
    std::shared_ptr<Core> core_;
    bool exclusive_ = false;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared ownership, alongside other readers. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> read();
  // Exclusive ownership. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> write();
  std::optional<Guard> try_read();
  std::optional<Guard> try_write();
  // Tasks queued for the lock (for tests and diagnostics).
  std::size_t waiter_count() const;

 private:
  // Holds the core, not the AsyncRwLock: the wait never touches `this`.
  static boost::asio::awaitable<Guard> acquire(std::shared_ptr<Core> core, bool exclusive);
  std::shared_ptr<Core> core_;
};

// A value behind an async reader-writer lock, e.g. the own device or the settings.
// The RwLock must outlive its guards.
template <typename T>
class RwLock {
 public:
  using ReadGuard = detail::ValueGuard<AsyncRwLock::Guard, const T>;
  using WriteGuard = detail::ValueGuard<AsyncRwLock::Guard, T>;

  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
  boost::asio::awaitable<WriteGuard> write() {
    co_return WriteGuard(co_await lock_.write(), &value_);
  }
  // A copy of the value, taken under the read lock.
  boost::asio::awaitable<T> get() {
    auto guard = co_await read();
    co_return *guard;
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace runtime
