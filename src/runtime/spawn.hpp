#pragma once
// Starting a task that nobody awaits, with its failure reported instead of lost.
#include <exception>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace runtime {

// Receives the exception that ended a detached task (logging, typically). It runs
// on the task's executor and must not throw; anything it throws is swallowed.
using ErrorSink = std::function<void(std::exception_ptr)>;

// Runs `task` detached on `ex`. When it ends with an exception, `on_error` receives
// it; an empty sink ignores failures. A task still waiting when its io_context is
// destroyed is destroyed without a report.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           ErrorSink on_error);

// The executor under a strand (`ex` itself when it is none): where a task that
// makes a strand of its own (a task group's member) is started from inside a
// stranded one, so the two do not run in turn.
boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& ex);

}  // namespace runtime
