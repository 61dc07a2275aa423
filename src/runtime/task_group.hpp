#pragma once
// A set of long-lived and per-connection tasks that can be stopped as one and
// waited for: the peer network's accept loop, its sessions, the reconnect loop
// and its dials. Stopping cancels every task (terminal cancellation, delivered
// on the task's own strand) and refuses new ones; waiting ends when none is
// left. The agent stops and waits for its group before the io_context goes, so
// no task resumes into a destroyed runtime (a store job or a blocking call
// still completes first: waiting covers it).
//
// A task sees the stop as the cancellation of whatever it awaits, and every
// later suspension throws operation_aborted (Asio's throw_if_cancelled). A task
// that must tell a stop from an ordinary failure reads its cancellation state.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/spawn.hpp"

namespace runtime {

class TaskGroup {
  struct Core;

 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Tasks still running keep what they need alive; destroying the group does
  // not stop them.
  ~TaskGroup();

  // Runs `task` detached on a new strand of `ex`, as a member of the group. The
  // task starts in a handler of its own on that strand, never inside this call:
  // a caller may hold its own locks across spawn, and a task may spawn into its
  // own group from its first step.
  // When it ends with an exception other than the stop's own cancellation,
  // `on_error` receives it (as with runtime::spawn). Returns false, and drops
  // `task` unstarted, once the group is stopped.
  bool spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
             ErrorSink on_error = {});

  // Cancels every member and refuses new ones; idempotent, never waits, safe
  // from any thread.
  void stop();
  bool stopped() const;

  // Completes once no member is left (at once when there is none). Meant to
  // follow stop(); before it, members may still join. Cancelling the waiter
  // throws operation_aborted.
  boost::asio::awaitable<void> wait();

  // Members still running (for tests and diagnostics).
  std::size_t size() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace runtime
