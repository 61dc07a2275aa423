/*
 * Counts notices on a shared core instead of storing them: send advances a sequence counter and
 * wakes every parked receiver. Each Receiver keeps its own next sequence number and compares it
 * with the counter to deliver a notice, a lag report or closure. Retention is only the rule that
 * the last `capacity` numbers stay deliverable. Receivers hold the core by shared_ptr, so it
 * outlives the Broadcast, whose destructor only marks it closed and wakes the waiters.
 */
#include "runtime/broadcast.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

struct Broadcast::Core final : detail::WaitCore {
  explicit Core(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::uint64_t sent = 0;  // notices ever sent: the sequence number of the next one
  std::size_t receivers = 0;
  bool closed = false;
  detail::WaitQueue waiters;

  // Every waiter was woken; the wake-up carries nothing to pass on.
  void abandoned(detail::Waiter&) override {}
};

Broadcast::Broadcast(std::size_t capacity) : core_(std::make_shared<Core>(capacity)) {}

Broadcast::~Broadcast() {
  std::lock_guard lock(core_->mutex);
  core_->closed = true;
  core_->waiters.wake_all();
}

bool Broadcast::send() {
  std::lock_guard lock(core_->mutex);
  // With no receiver the counter is not advanced, so a later subscriber, which starts at `sent`,
  // never sees this notice.
  if (core_->receivers == 0) return false;
  ++core_->sent;
  core_->waiters.wake_all();
  return true;
}

Broadcast::Receiver Broadcast::subscribe() {
  std::lock_guard lock(core_->mutex);
  ++core_->receivers;
  return Receiver(core_, core_->sent);
}

std::size_t Broadcast::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers;
}

Broadcast::Receiver::Receiver(std::shared_ptr<Core> core, std::uint64_t next)
    : core_(std::move(core)), next_(next) {}

Broadcast::Receiver::Receiver(Receiver&& other) noexcept
    : core_(std::move(other.core_)), next_(other.next_) {}

Broadcast::Receiver& Broadcast::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    // The old subscription moves into a temporary whose destructor decrements the receiver count.
    Receiver old(std::move(*this));
    core_ = std::move(other.core_);
    next_ = other.next_;
  }
  return *this;
}

Broadcast::Receiver::~Receiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  --core_->receivers;
}

BroadcastEvent Broadcast::Receiver::take() {
  // Oldest number still deliverable. For example, with capacity 64 and sent 100, oldest is 36; a
  // receiver at 10 gets lagged with missed 26, then notices 36 to 99 one by one.
  const std::uint64_t oldest = core_->sent > core_->capacity ? core_->sent - core_->capacity : 0;
  if (next_ < oldest) {
    BroadcastEvent lag{BroadcastEvent::Kind::lagged, oldest - next_};
    next_ = oldest;
    return lag;
  }
  if (next_ < core_->sent) {
    ++next_;
    return {BroadcastEvent::Kind::notice};
  }
  if (core_->closed) return {BroadcastEvent::Kind::closed};
  return {BroadcastEvent::Kind::empty};
}

BroadcastEvent Broadcast::Receiver::try_recv() {
  std::lock_guard lock(core_->mutex);
  return take();
}

boost::asio::awaitable<BroadcastEvent> Broadcast::Receiver::recv() {
  // A copy of the core keeps the mutex and queue alive for the Wait even if the Broadcast is
  // destroyed meanwhile.
  auto core = core_;
  detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      auto event = take();
      if (event.kind != BroadcastEvent::Kind::empty) co_return event;
      wait.enqueue();
    }
    co_await wait.woken_to_take();
  }
}

}  // namespace runtime
