#include "store/worker.hpp"

namespace store {

Worker::Worker(Session& session, std::chrono::milliseconds pool_wait)
    : session_(session), pool_wait_(pool_wait) {
  worker_ = std::thread([this] { work(); });
  time_keeper_ = std::thread([this] { keep_time(); });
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
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
  if (was_empty) time_ready_.notify_one();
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
    lock.lock();
  }
}

void Worker::keep_time() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      time_ready_.wait(lock);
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
  }
}

}  // namespace store
