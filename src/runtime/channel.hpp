#pragma once
// A bounded multi-producer channel with one receiving end.
//
// Senders either wait for room (`send`) or never wait (`try_send`, which reports a
// full or closed channel). The receiver learns that the channel is closed once every
// sender is gone and the buffer is drained. Receiving is cancellation-safe: a receive
// that is cancelled takes nothing, so an item is never lost to a time-out race.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

enum class TrySend { sent, full, closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
constexpr int kReceiving = 0;
constexpr int kSending = 1;

template <typename T>
struct ChannelCore final : WaitCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_open = true;
  WaitQueue receiving;
  WaitQueue sending;

  bool closed_for_senders() const { return !receiver_open; }
  // A wake-up that found nobody is handed on while it can still be used.
  void abandoned(Waiter& w) override {
    if (w.kind == kReceiving && !items.empty())
      receiving.wake_one();
    else if (w.kind == kSending && items.size() < capacity)
      sending.wake_one();
  }
};
}  // namespace detail

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// Copies are further senders; the channel closes for the receiver when the last
// sender is gone.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->receiving.wake_all();
  }

  // Never waits. The value is dropped unless it was sent.
  TrySend try_send(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->closed_for_senders()) return TrySend::closed;
    if (core_->items.size() >= core_->capacity) return TrySend::full;
    core_->items.push_back(std::move(value));
    core_->receiving.wake_one();
    return TrySend::sent;
  }

  // Waits for room; false (value dropped) when the receiver is gone or closed.
  // Cancellation throws operation_aborted and sends nothing.
  boost::asio::awaitable<bool> send(T value) { return send_on(core_, std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed_for_senders();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    ++core_->senders;
  }
  // Holds the core, not the Sender: the wait never touches `this`.
  static boost::asio::awaitable<bool> send_on(std::shared_ptr<detail::ChannelCore<T>> core,
                                              T value) {
    detail::Wait wait(*core, core->sending, co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (core->closed_for_senders()) co_return false;
        if (core->items.size() < core->capacity) {
          core->items.push_back(std::move(value));
          core->receiving.wake_one();
          // Room may remain for the next waiting sender.
          if (core->items.size() < core->capacity) core->sending.wake_one();
          co_return true;
        }
        wait.enqueue(detail::kSending);
      }
      co_await wait.woken();
    }
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  // Closes the channel for the senders; buffered items are dropped.
  ~Receiver() { close(); }

  // Waits for the next item; nothing once the channel is closed and drained.
  // Cancellation throws operation_aborted and takes nothing.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  // Without waiting: an item, or nothing when the buffer is empty (see is_closed()).
  std::optional<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    return take(*core_);
  }

  // True once every sender is gone and the buffer is drained.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }

  // Refuses further sends; buffered items can still be received.
  void close_senders() {
    std::lock_guard lock(core_->mutex);
    core_->receiver_open = false;
    core_->sending.wake_all();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Holds the core, not the Receiver: the wait never touches `this`.
  static boost::asio::awaitable<std::optional<T>> recv_on(
      std::shared_ptr<detail::ChannelCore<T>> core) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    detail::Wait wait(*core, core->receiving, co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->items.empty()) {
          // Woken together with a cancellation: leave the item to the next receive.
          if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
            core->receiving.wake_one();
            throw boost::system::system_error(boost::asio::error::operation_aborted);
          }
          co_return take(*core);
        }
        if (core->senders == 0) co_return std::nullopt;
        wait.enqueue(detail::kReceiving);
      }
      co_await wait.woken();
    }
  }

  static std::optional<T> take(detail::ChannelCore<T>& core) {
    std::optional<T> item(std::move(core.items.front()));
    core.items.pop_front();
    core.sending.wake_one();
    return item;
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(core_->mutex);
    core_->receiver_open = false;
    dropped.swap(core_->items);
    core_->sending.wake_all();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel buffering at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace runtime
