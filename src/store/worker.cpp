#include "store/worker.hpp"

#include "runtime/thread_name.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace store {

Failure Failure::current() noexcept {
  try {
    throw;
  } catch (const protocol::json::Error& e) {
    return Failure(std::variant<tavorin::Error, protocol::json::Error, std::logic_error>(e));
  } catch (const tavorin::Error& e) {
    return Failure(e);
  } catch (const std::logic_error& e) {
    return Failure(std::variant<tavorin::Error, protocol::json::Error, std::logic_error>(e));
  } catch (const std::exception& e) {
    return Failure(tavorin::Error(e.what()));
  } catch (...) {
    return Failure(tavorin::Error("unknown error"));
  }
}

void Failure::raise() const {
  std::visit([](const auto& e) { throw e; }, error_);
  std::terminate();  // not reached: every alternative throws
}

std::exception_ptr Failure::to_exception_ptr() const {
  return std::visit([](const auto& e) { return std::make_exception_ptr(e); }, error_);
}

Worker::Worker(Session& session, std::chrono::milliseconds pool_wait)
    : session_(session), pool_wait_(pool_wait) {
  worker_ = std::thread([this] {
    runtime::name_this_thread("tavorin-store");
    work();
  });
  time_keeper_ = std::thread([this] {
    runtime::name_this_thread("tavorin-store-t");
    keep_time();
  });
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  time_ready_.notify_all();
  time_keeper_.join();
  worker_.join();
}

void Worker::submit(std::unique_ptr<Job> job) {
  job->deadline_ = std::chrono::steady_clock::now() + pool_wait_;
  // Notified under the lock: the job can finish, resume its caller and let the
  // last store handle go before a notify made after unlocking would run, and the
  // worker must not be destroyed under it.
  std::lock_guard lock(mutex_);
  ++held_;
  queue_.push_back(std::move(job));
  work_ready_.notify_one();
  // A time-keeper waiting for an earlier deadline finds this job when it wakes
  // (deadlines only grow); only one waiting for any job at all needs a wake.
  if (keeper_idle_) time_ready_.notify_one();
}

void Worker::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run(session_);
    job.reset();
    // A job that left a transaction open would make every later job part of
    // it; the connection goes back to the queue clean.
    if (session_.db().in_transaction()) {
      try {
        session_.db().prepare("ROLLBACK").run();
      } catch (...) {
      }
    }
    lock.lock();
    let_go();
  }
}

void Worker::keep_time() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      keeper_idle_ = true;
      time_ready_.wait(lock);
      keeper_idle_ = false;
      continue;
    }
    const auto deadline = queue_.front()->deadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      time_ready_.wait_until(lock, deadline);
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->expire();
    job.reset();
    lock.lock();
    let_go();
  }
}

void Worker::let_go() {
  if (--held_ == 0) idle_.notify_all();
}

bool Worker::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return held_ == 0; });
}

}  // namespace store
