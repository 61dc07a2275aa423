/*
 * notify_all bumps a generation counter under the core's mutex and wakes every queued waiter. A
 * waiter keeps re-queuing until the counter differs from its ticket, so a notification that falls
 * between listen() and wait() still ends the wait.
 */
#include "runtime/notify.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {

struct Notify::Core final : detail::WaitCore {
  std::uint64_t generation = 0;
  detail::WaitQueue waiters;
  void abandoned(detail::Waiter&) override {}
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

void Notify::notify_all() {
  std::lock_guard lock(core_->mutex);
  ++core_->generation;
  core_->waiters.wake_all();
}

Notify::Ticket Notify::listen() const {
  std::lock_guard lock(core_->mutex);
  return {core_->generation};
}

boost::asio::awaitable<void> Notify::wait() {
  return wait(listen());
}

boost::asio::awaitable<void> Notify::wait(Ticket ticket) {
  return wait_on(core_, ticket);
}

// The core is taken by value, so the coroutine frame keeps it alive while suspended.
boost::asio::awaitable<void> Notify::wait_on(std::shared_ptr<Core> core, Ticket ticket) {
  detail::Wait wait(*core, core->waiters, co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      // The check and the enqueue share one lock, so notify_all cannot fall between them unseen.
      if (core->generation != ticket.generation) co_return;
      wait.enqueue();
    }
    co_await wait.woken();
  }
}

}  // namespace runtime
