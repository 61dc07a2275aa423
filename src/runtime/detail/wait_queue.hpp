#pragma once
// The waiting machinery under every lock, signal and channel of the runtime.
//
// A waiting task keeps its `Waiter` in its own coroutine frame and parks on the
// waiter's timer, which never expires on its own. A waker (holding the primitive's
// std::mutex) marks the waiter woken and cancels that timer; the timer service then
// posts the resumption to the waiter's own executor, so nobody is ever resumed inline
// under a lock. Because the parked operation belongs to the io_context, destroying
// the io_context destroys the waiting frame, and the `Wait` in that frame takes the
// waiter off the queue on its way out (handing on a wake-up it never used).
//
// A wake-up and a cancellation can reach a parked waiter in the same instant (under
// Asio's `||` the other branch finishes in the handler that also wakes this one).
// Waits that hand over ownership (locks) keep the wake-up: their result is a guard
// that releases when dropped. Waits that take something when they are chosen (an
// item, room in a channel, a notice, a value) use `woken_to_take`: the cancellation
// wins, the wake-up is handed on, and what would have been taken stays for the next
// wait, because a result that `||` discards would otherwise be lost or doubled.
#include <cstddef>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace runtime::detail {

namespace asio = boost::asio;

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex);

  asio::steady_timer timer;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  int kind = 0;           // free for the primitive (reader or writer, for instance)
  bool queued = false;    // in a WaitQueue
  bool armed = false;     // parked on the timer
  bool woken = false;     // chosen by a waker
  bool consumed = false;  // resumed and took the wake-up
};

// Intrusive FIFO of waiters. Every member is called with the owner's mutex held.
class WaitQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  Waiter* front() const { return head_; }
  void push_back(Waiter& w);
  void remove(Waiter& w);
  // Takes the first waiter off the queue and wakes it; false when there was none.
  bool wake_one();
  void wake_all();

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Marks an already dequeued waiter woken and schedules its resumption.
void wake(Waiter& w);

// The part of a primitive that its waiters need: the lock over its state and what
// to do with a wake-up whose waiter vanished before it could use it.
class WaitCore {
 public:
  std::mutex mutex;

 protected:
  ~WaitCore() = default;

 private:
  friend class Wait;
  // Called with `mutex` held for a waiter that was woken but destroyed or cancelled
  // before taking the wake-up (a handed-over lock must be released, a wake-up passed on).
  virtual void abandoned(Waiter& w) = 0;
  // Called with `mutex` held after a waiter left the queue without being woken
  // (cancelled or destroyed): those queued behind it may now fit.
  virtual void left(Waiter&) {}
};

// One wait of the current coroutine on `core`. Create it, then with `core.mutex` held
// check the condition and `enqueue` into the primitive's queue, release the mutex and
// `co_await woken()`. Destroying a Wait (frame destroyed, exception) leaves the queue.
class Wait {
 public:
  Wait(WaitCore& core, WaitQueue& queue, const asio::any_io_executor& ex);
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;

  // With core.mutex held.
  void enqueue(int kind = 0);
  bool queued() const { return waiter_.queued; }

  // Returns once a waker chose this waiter (even if cancellation came at the same
  // time); throws operation_aborted when cancelled before, having left the queue.
  asio::awaitable<void> woken() { return park(false); }
  // As woken(), but a cancellation that arrived while parked wins over a wake-up in
  // the same instant: the wake-up is handed on (WaitCore::abandoned) and
  // operation_aborted is thrown, so the caller takes nothing. A cancellation from
  // before the park is left to the caller's throw_if_cancelled setting.
  asio::awaitable<void> woken_to_take() { return park(true); }

 private:
  asio::awaitable<void> park(bool cancel_wins);

  WaitCore& core_;
  WaitQueue& queue_;
  Waiter waiter_;
};

}  // namespace runtime::detail
