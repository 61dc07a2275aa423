#include "runtime/pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "protocol/error.hpp"
#include "runtime/thread_name.hpp"

namespace runtime {

BlockingPool::Ticket::~Ticket() {
  if (pool_) pool_->release();
}

BlockingPool::BlockingPool(std::size_t threads) {
  start(threads);
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::start(std::size_t threads) {
  std::lock_guard lifecycle(lifecycle_);
  std::lock_guard lock(mutex_);
  if (threads_) throw std::logic_error("the blocking pool already runs");
  threads_ = std::make_unique<boost::asio::thread_pool>(std::max<std::size_t>(1, threads));
  stop_requested_.store(false);
  accepting_ = true;
}

void BlockingPool::shutdown() {
  std::lock_guard lifecycle(lifecycle_);
  std::unique_ptr<boost::asio::thread_pool> threads;
  {
    std::unique_lock lock(mutex_);
    accepting_ = false;
    // What it waits for below ends sooner where it can.
    request_stop();
    idle_.wait(lock, [this] { return admitted_ == 0; });
    threads = std::move(threads_);
  }
  // Every ticket is gone, so nothing can be posted any more; what join() still waits
  // for is the hand-over of the last results to their callers' executors.
  if (threads) threads->join();
}

bool BlockingPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return admitted_ == 0; });
}

bool BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

void BlockingPool::request_stop() noexcept {
  stop_requested_.store(true);
}

bool BlockingPool::stop_was_requested() const noexcept {
  return stop_requested_.load();
}

BlockingPool::Ticket BlockingPool::admit() {
  std::lock_guard lock(mutex_);
  if (!accepting_) throw tavorin::Error(kPoolNotRunning);
  ++admitted_;
  return Ticket(this, threads_->get_executor());
}

void BlockingPool::release() {
  std::lock_guard lock(mutex_);
  if (--admitted_ == 0) idle_.notify_all();
}

void BlockingPool::name_thread() {
  thread_local bool named = false;
  if (named) return;
  named = true;
  name_this_thread("tavorin-pool");
}

namespace {
thread_local const BlockingPool* running_on = nullptr;
}  // namespace

RunningOn::RunningOn(const BlockingPool* pool) noexcept : previous_(running_on) {
  running_on = pool;
}

RunningOn::~RunningOn() {
  running_on = previous_;
}

bool stop_requested() noexcept {
  return running_on != nullptr && running_on->stop_was_requested();
}

std::size_t default_pool_threads() {
  return std::max(8u, 2 * std::thread::hardware_concurrency());
}

BlockingPool& blocking_pool() {
  // Never destroyed: a task that outlives every owner still finds a pool that refuses
  // its work instead of a destroyed one.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

namespace {
std::mutex owners_mutex;
std::size_t owners = 0;
}  // namespace

PoolOwner::PoolOwner(std::size_t threads) {
  std::lock_guard lock(owners_mutex);
  if (owners == 0) blocking_pool().start(threads);
  ++owners;
}

PoolOwner::~PoolOwner() {
  shutdown();
}

void PoolOwner::shutdown() {
  if (!owning_) return;
  owning_ = false;
  std::lock_guard lock(owners_mutex);
  if (--owners == 0) blocking_pool().shutdown();
}

}  // namespace runtime
