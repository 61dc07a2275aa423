#pragma once
// A value behind a plain mutex that can only be used for the length of one call:
// the maps of the shared state. The lock is never visible to the caller, and the
// callable must not be a coroutine, so it cannot be held across a co_await (which
// would block an io_context thread, or deadlock it).
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace runtime {

namespace detail {
template <typename R>
struct is_awaitable : std::false_type {};
template <typename T, typename Executor>
struct is_awaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};
}  // namespace detail

template <typename T>
class MapLock {
 public:
  template <typename... Args>
  explicit MapLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

  // Calls fn(T&) under the exclusive lock and returns its result (by value, so no
  // reference into the value outlives the lock).
  template <typename F>
  auto with_lock(F&& fn) {
    static_assert(!detail::is_awaitable<std::decay_t<std::invoke_result_t<F, T&>>>::value,
                  "a map lock cannot be held across co_await: use a plain callable");
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

  // Calls fn(const T&) under the shared lock, alongside other readers.
  template <typename F>
  auto with_read(F&& fn) const {
    static_assert(!detail::is_awaitable<std::decay_t<std::invoke_result_t<F, const T&>>>::value,
                  "a map lock cannot be held across co_await: use a plain callable");
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(std::as_const(value_));
  }

  // A copy of the whole value.
  T snapshot() const {
    return with_read([](const T& v) { return v; });
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace runtime
