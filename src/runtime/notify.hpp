#pragma once
// A notify-all wake-up (the outbox signal). A notification reaches the tasks waiting
// at that moment and is not stored for a task that starts waiting later. A task that
// checks its work between listening and waiting registers first with `listen()` and
// then waits with that ticket: a notification in between is not missed.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

class Notify {
  struct Core;

 public:
  // The notifications seen so far: a wait with a ticket ends at the next one after it.
  struct Ticket {
    std::uint64_t generation;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_all();
  Ticket listen() const;
  // Waits for a notification after `ticket`. Cancellation throws operation_aborted.
  boost::asio::awaitable<void> wait(Ticket ticket);
  // Waits for the next notification from now on.
  boost::asio::awaitable<void> wait();

 private:
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<Core> core, Ticket ticket);
  std::shared_ptr<Core> core_;
};

}  // namespace runtime
