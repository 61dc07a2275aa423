#pragma once
// The database worker: one thread that owns the connection and runs jobs in the
// order they arrive. A job that has not started within the pool wait fails
// with the pool's time-out, while the job holding the connection runs on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

#include "protocol/error.hpp"
#include "protocol/json.hpp"

namespace store {

class Session;

inline constexpr const char* kPoolTimeout = "pool timed out while waiting for an open connection";

// An exception caught on the worker, carried to the caller as a value and
// thrown again there. Exception objects are not handed between threads
// through std::exception_ptr: its reference count lives in libstdc++, where
// ThreadSanitizer cannot see it, so every hand-over would be reported.
class Failure {
 public:
  explicit Failure(tavorin::Error error) : error_(std::move(error)) {}
  // The exception being handled; call only inside a catch block.
  static Failure current() noexcept;
  [[noreturn]] void raise() const;
  std::exception_ptr to_exception_ptr() const;

 private:
  Failure(std::variant<tavorin::Error, protocol::json::Error, std::logic_error> error)
      : error_(std::move(error)) {}
  std::variant<tavorin::Error, protocol::json::Error, std::logic_error> error_;
};

// One unit of database work. Exactly one of run() or expire() is called, on
// the worker or the time-keeper thread; both must deliver their outcome
// without throwing.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(Session& session) noexcept = 0;
  virtual void expire() noexcept = 0;

 private:
  friend class Worker;
  std::chrono::steady_clock::time_point deadline_;
};

class Worker {
 public:
  // `session` is used only on the worker thread, and outlives the worker.
  Worker(Session& session, std::chrono::milliseconds pool_wait);
  // Runs the jobs still queued, then joins both threads.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void submit(std::unique_ptr<Job> job);
  // Waits at most `limit` until every job submitted has run or expired, delivered its
  // outcome and been destroyed; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit);
  bool on_worker_thread() const { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  void work();
  void keep_time();
  // With `mutex_` held, once a job taken from the queue is destroyed.
  void let_go();

  Session& session_;
  const std::chrono::milliseconds pool_wait_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable time_ready_;
  std::condition_variable idle_;
  // Deadlines grow along the queue (one fixed wait, one steady clock), so only
  // the front can be the next to expire.
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t held_ = 0;  // jobs submitted and not yet destroyed, queued or not
  bool stopping_ = false;
  bool keeper_idle_ = false;  // the time-keeper waits with no deadline
  std::thread worker_;
  std::thread time_keeper_;
};

}  // namespace store
