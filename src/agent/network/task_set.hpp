#pragma once
// The engine's background tasks (verification checks). Each task runs on a strand
// of its own; its end (success or the exception that ended it) is queued for the
// engine, which takes one result at a time. Destroying the set aborts every task
// still running: each sees a terminal cancellation at its next wait, so a task
// queued for a lock leaves the queue. Used by one engine: not thread-safe apart
// from the tasks' own completions.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace network {

class TaskSet {
  struct Core;

 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void spawn(boost::asio::awaitable<void> task);
  // No task running and no result waiting to be taken.
  bool empty() const;
  // The end of a finished task, if one is waiting: null for success.
  std::optional<std::exception_ptr> try_next();
  // Waits for the end of a task. Cancellation throws operation_aborted and
  // takes nothing.
  boost::asio::awaitable<std::exception_ptr> next();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Core> core_;
};

}  // namespace network
