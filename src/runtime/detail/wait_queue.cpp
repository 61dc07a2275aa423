/*
 * Implements the parking protocol. A Wait enqueues its Waiter, park arms the waiter's timer and
 * suspends, and a waker dequeues the waiter, sets `woken` and cancels the timer, so the coroutine
 * resumes through the timer's completion. Every flag change happens under the owning primitive's
 * mutex. The Wait destructor and park hand unused wake-ups back through abandoned, and queue
 * departures through left.
 */
#include "runtime/detail/wait_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime::detail {

Waiter::Waiter(const asio::any_io_executor& ex)
    : timer(ex, asio::steady_timer::time_point::max()) {}

void WaitQueue::push_back(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  if (tail_)
    tail_->next = &w;
  else
    head_ = &w;
  tail_ = &w;
  w.queued = true;
  ++size_;
}

void WaitQueue::remove(Waiter& w) {
  // Removing an unqueued waiter is a no-op, so a waiter already taken off by wake_one is left
  // alone.
  if (!w.queued) return;
  if (w.prev)
    w.prev->next = w.next;
  else
    head_ = w.next;
  if (w.next)
    w.next->prev = w.prev;
  else
    tail_ = w.prev;
  w.prev = w.next = nullptr;
  w.queued = false;
  --size_;
}

bool WaitQueue::wake_one() {
  Waiter* w = head_;
  if (!w) return false;
  remove(*w);
  wake(*w);
  return true;
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

void wake(Waiter& w) {
  w.woken = true;
  // Not yet parked: the waiter sees `woken` when it parks and completes at once.
  if (w.armed) w.timer.cancel();
}

Wait::Wait(WaitCore& core, WaitQueue& queue, const asio::any_io_executor& ex)
    : core_(core), queue_(queue), waiter_(ex) {}

Wait::~Wait() {
  std::lock_guard lock(core_.mutex);
  if (waiter_.queued) {
    queue_.remove(waiter_);
    core_.left(waiter_);
  } else if (waiter_.woken && !waiter_.consumed)
    core_.abandoned(waiter_);
}

void Wait::enqueue(int kind) {
  waiter_.kind = kind;
  waiter_.woken = waiter_.consumed = false;
  // Reset on every call, so one Wait can be enqueued again by a retry loop.
  waiter_.timer.expires_at(asio::steady_timer::time_point::max());
  queue_.push_back(waiter_);
}

asio::awaitable<void> Wait::park(bool cancel_wins) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type before = cancellation.cancelled();
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        std::lock_guard lock(core_.mutex);
        // If the waiter was woken before parking, expiring at the minimum makes the wait complete
        // at once. Arming under the mutex means wake cannot slip in between this check and
        // async_wait.
        if (waiter_.woken) waiter_.timer.expires_at(asio::steady_timer::time_point::min());
        waiter_.armed = true;
        waiter_.timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(core_.mutex);
  waiter_.armed = false;
  if (waiter_.woken) {
    // Only a cancellation that appeared during the park counts against a wake-up; one already
    // present in `before` does not.
    if (!cancel_wins || cancellation.cancelled() == before) {
      waiter_.consumed = true;
      co_return;
    }
    // Chosen and cancelled together: pass the wake-up on as if this waiter had vanished.
    waiter_.woken = false;
    core_.abandoned(waiter_);
  } else if (waiter_.queued) {
    queue_.remove(waiter_);
    core_.left(waiter_);
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace runtime::detail
