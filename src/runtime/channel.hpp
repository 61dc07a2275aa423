#pragma once
// A bounded multi-producer channel with one receiving end.
//
// Senders either wait for room (`send`) or never wait (`try_send`, which reports a
// full or closed channel). The receiver learns that the channel is closed once the
// buffer is drained and either every sender is gone or it called `close_senders()`.
//
// Both waits take something when they are chosen (`send` the room, `recv` an item),
// and both are cancellation-safe under Asio's `||`, `race` and `with_timeout`: a wait
// whose cancellation arrives, even in the same instant as the wake-up that chose it,
// takes nothing and throws operation_aborted. The room or the item stays for the next
// wait, so a retried send never sends twice and a time-out never loses an item.
//
// The waits hold the channel, not the Sender or Receiver object: either may be moved
// while a wait on it is pending.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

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
  // Nothing more can arrive (the buffer may still hold items).
  bool closed_for_receiver() const { return senders == 0 || !receiver_open; }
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
  // Cancellation throws operation_aborted and sends nothing (see above).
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
      co_await wait.woken_to_take();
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
  // Cancellation throws operation_aborted and takes nothing (see above).
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  // Without waiting: an item, or nothing when the buffer is empty (see is_closed()).
  std::optional<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    return take(*core_);
  }

  // True once the buffer is drained and every sender is gone or close_senders() was
  // called.
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed_for_receiver() && core_->items.empty();
  }

  // Refuses further sends, even from senders that are still alive; buffered items can
  // still be received, after which every receive ends at once with nothing.
  void close_senders() {
    std::lock_guard lock(core_->mutex);
    core_->receiver_open = false;
    core_->sending.wake_all();
    core_->receiving.wake_all();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Holds the core, not the Receiver: the wait never touches `this`.
  static boost::asio::awaitable<std::optional<T>> recv_on(
      std::shared_ptr<detail::ChannelCore<T>> core) {
    detail::Wait wait(*core, core->receiving, co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(core->mutex);
        if (!core->items.empty()) co_return take(*core);
        if (core->closed_for_receiver()) co_return std::nullopt;
        wait.enqueue(detail::kReceiving);
      }
      co_await wait.woken_to_take();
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
