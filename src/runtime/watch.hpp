#pragma once
// A watch channel: one sender publishes a current value, receivers wait for it to
// change. Dropping the sender counts as a change: it wakes every receiver, which is
// how a session notices that its entry (holding the sender) was removed or replaced.
//
// A wait marks what it saw as seen when it is chosen, and is cancellation-safe under
// Asio's `||`, `race` and `with_timeout`: a wait whose cancellation arrives, even in
// the same instant as the value that chose it, leaves that value unseen and throws
// operation_aborted, so the next `changed()` reports it at once. (A session
// loop of the shape `close.changed() || read_frame()` keeps its close.)
//
// The waits read and update their WatchReceiver object across the wait: a receiver
// must not be moved or destroyed while a wait on it is pending.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace detail {
template <typename T>
struct WatchCore final : WaitCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;  // the sender is gone
  WaitQueue waiters;
  void abandoned(Waiter&) override {}
};
}  // namespace detail

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <typename T>
class WatchSender {
 public:
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes `value` and wakes the receivers; false when no receiver is left (the
  // value is stored all the same).
  bool send(T value) {
    std::lock_guard lock(core_->mutex);
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.wake_all();
    return core_->receivers > 0;
  }
  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->waiters.wake_all();
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
};

// Copies are independent receivers, each with its own idea of what it has seen.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
  }

  // The current value, without waiting and without marking it seen.
  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  bool sender_gone() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

  // Waits until a value this receiver has not seen is published (true; it is then
  // seen) or the sender is gone (false). An unseen value wins over the closing.
  boost::asio::awaitable<bool> changed() {
    auto core = core_;
    detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->version != seen_) {
          seen_ = core->version;
          co_return true;
        }
        if (core->closed) co_return false;
        wait.enqueue();
      }
      co_await wait.woken_to_take();
    }
  }

  // Waits until the value satisfies `pred` (true) or the sender is gone without it
  // (false). The current value counts. `pred` judges a copy, outside the watch's
  // lock: it may read this watch, or anything else, without waiting for itself.
  template <typename Pred>
  boost::asio::awaitable<bool> wait_for(Pred pred) {
    auto core = core_;
    detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
    for (;;) {
      const std::pair<T, std::uint64_t> current = copy(*core);
      seen_ = current.second;
      if (pred(std::as_const(current.first))) co_return true;
      {
        std::lock_guard lock(core->mutex);
        // Published while `pred` judged the copy: judged before any wait.
        if (core->version != current.second) continue;
        if (core->closed) co_return false;
        wait.enqueue();
      }
      co_await wait.woken_to_take();
    }
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
    ++core_->receivers;
  }
  static std::pair<T, std::uint64_t> copy(detail::WatchCore<T>& core) {
    std::lock_guard lock(core.mutex);
    return {core.value, core.version};
  }
  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

// A watch holding `initial`, which counts as already seen by the first receiver.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

}  // namespace runtime
