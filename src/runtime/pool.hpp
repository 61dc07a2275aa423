#pragma once
// Pools of blocking threads: file work, directory syncs, hashing and update work run
// here so the io_context threads never block (see run_blocking in blocking.hpp).
//
// Work on a pool completes into its caller's executor, so a pool must stop before the
// io_context of its callers goes. A pool therefore accepts work only between start()
// and shutdown(): shutdown() refuses new work and returns once everything it accepted
// has run and each caller's resumption has been handed to the caller's executor.
// Work offered while the pool does not run fails in its caller with
// "blocking pool is not running"; it never disappears silently.
//
// The agent's own pool is `blocking_pool()`. It runs only while a PoolOwner lives:
// start-up keeps one inside its run, declared after its io_context and shut down
// while the io_context still runs, and test runtimes do the same.
//
// Work cannot be torn away, but long work (a whole file copied or hashed) can end
// early by itself: once the pool's stop was requested (the agent's stop began, or
// the pool shuts down), stop_requested() is true in its work, which checks it
// between pieces and gives up; the next start does it again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/thread_pool.hpp>

namespace runtime {

inline constexpr const char* kPoolNotRunning = "blocking pool is not running";

class BlockingPool {
 public:
  // An admitted piece of work and where to run it; the pool's shutdown waits until
  // the ticket is destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), executor_(other.executor_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    const boost::asio::thread_pool::executor_type& executor() const { return executor_; }
    const BlockingPool* pool() const { return pool_; }

   private:
    friend class BlockingPool;
    Ticket(BlockingPool* pool, boost::asio::thread_pool::executor_type executor)
        : pool_(pool), executor_(std::move(executor)) {}
    BlockingPool* pool_;
    boost::asio::thread_pool::executor_type executor_;
  };

  // A pool that refuses work until start().
  BlockingPool() = default;
  // A running pool of `threads` threads.
  explicit BlockingPool(std::size_t threads);
  // Shuts down.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Starts `threads` threads (at least one) and accepts work; a pool that was shut
  // down may be started again. Throws std::logic_error when it already runs.
  void start(std::size_t threads);
  // Refuses work from now on, then waits for the work accepted before (see above).
  // Idempotent. Must not be called from work on this pool, which would wait for itself.
  void shutdown();
  bool running() const;
  // Asks long work to end early: from now on stop_requested() is true in the work
  // this pool runs, until the pool is started again. Lock-free, so a signal's
  // thread or a task may call it; shutdown() asks it too.
  void request_stop() noexcept;
  bool stop_was_requested() const noexcept;
  // Waits until no accepted work is left, at most `limit`; true when none is.
  // Work holds its caller's executor until its very end, after the caller has
  // resumed: whoever destroys an io_context that such work served waits here first.
  bool wait_idle(std::chrono::milliseconds limit);

  // For run_blocking: names the pool's thread it runs on, once.
  static void name_thread();
  // For run_blocking: admits one piece of work, or throws
  // tavorin::Error("blocking pool is not running").
  Ticket admit();

 private:
  void release();

  std::mutex lifecycle_;  // serialises start() and shutdown()
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool accepting_ = false;
  std::atomic<bool> stop_requested_{false};
  std::size_t admitted_ = 0;
  std::unique_ptr<boost::asio::thread_pool> threads_;
};

// For run_blocking: while one lives, the calling thread runs work of `pool`.
class RunningOn {
 public:
  explicit RunningOn(const BlockingPool* pool) noexcept;
  ~RunningOn();
  RunningOn(const RunningOn&) = delete;
  RunningOn& operator=(const RunningOn&) = delete;

 private:
  const BlockingPool* previous_;
};

// For long work: true when the calling thread runs work that run_blocking gave a
// pool whose stop was requested; false anywhere else. One atomic load, no lock,
// no runtime: work checks it between pieces (every 1 MiB or so) and ends early.
bool stop_requested() noexcept;

// File work waits on the disk, not the CPU: more threads than cores keep one slow
// sync from holding up every other transfer.
std::size_t default_pool_threads();

// The agent's pool. It is never destroyed before the process ends, so a reference to
// it stays valid; it refuses work unless a PoolOwner runs it.
BlockingPool& blocking_pool();

// Runs blocking_pool() for as long as it lives: the first owner starts it with
// `threads` threads, and the last one to go (or to call shutdown()) shuts it down.
// The agent's run holds the only owner; owners overlap only in tests that run
// several agents in one process.
class PoolOwner {
 public:
  explicit PoolOwner(std::size_t threads = default_pool_threads());
  ~PoolOwner();
  PoolOwner(const PoolOwner&) = delete;
  PoolOwner& operator=(const PoolOwner&) = delete;

  // Gives up this ownership now (shutting the pool down when it was the last); the
  // destructor then does nothing.
  void shutdown();

 private:
  bool owning_ = true;
};

}  // namespace runtime
