#pragma once
// A multi-threaded io_context for the runtime tests: tasks run on several threads at
// once, as they do in the agent.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/error.hpp"
#include "runtime/pool.hpp"

namespace runtime::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::function<void()> rethrow;
};

template <typename T>
asio::awaitable<void> capture(std::shared_ptr<Outcome<T>> out, asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (const tavorin::Error& e) {
    out->rethrow = [e] { throw e; };
  } catch (const boost::system::system_error& e) {
    out->rethrow = [e] { throw e; };
  } catch (const std::exception& e) {
    out->rethrow = [m = std::string(e.what())] { throw std::runtime_error(m); };
  }
}

// It owns the agent's blocking pool while it lives, as the agent's run does.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { shutdown(); }

  // Ends the runtime in the agent's own order. The blocking pool stops taking work
  // while the threads still run (its callers see their results); then the threads
  // stop, so no task asks for anything more; then whatever still completes into the
  // io_context must be idle before it may go: the pool, which another runtime of the
  // process may keep running, and each of `others` (a store: anything with
  // wait_idle(limit)). Either failing after 10 s fails the test. Tasks still
  // suspended are destroyed with the io_context.
  template <typename... Others>
  void shutdown(const Others&... others) {
    pool_.shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    const auto idle = [](bool done, const char* what) {
      if (!done) ADD_FAILURE() << what << " still busy 10 s after the runtime stopped";
    };
    idle(blocking_pool().wait_idle(10s), "the blocking pool");
    (idle(others.wait_idle(10s), "a store's worker"), ...);
  }

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the threads and returns its result, or throws a copy of its
  // exception (a copy made on the task's thread: the exception object itself is
  // refcounted inside the uninstrumented libstdc++, which ThreadSanitizer cannot see).
  // A hang fails after 10 s.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run(executor(), std::move(task));
  }
  // The same on another executor of this io_context, such as a strand.
  template <typename T>
  T run(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    auto done = asio::co_spawn(ex, capture(outcome, std::move(task)), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready)
      throw std::runtime_error("test task did not finish");
    done.get();
    if (outcome->rethrow) outcome->rethrow();
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  PoolOwner pool_{4};
};

// io_context threads that the code under test may deadlock. A thread wedged
// inside that code can never be joined: once one of the waits below has run
// out, the threads are detached and the context, with everything handed to
// `keep`, stays behind for the rest of the process, so the test fails instead
// of hanging the binary until ctest's guard steps in. Whatever the tasks touch
// belongs in `keep`, not on the test's stack, which a wedged test leaves.
class Wedgeable {
 public:
  explicit Wedgeable(int threads = 4)
      : io_(new asio::io_context), work_(new Work(asio::make_work_guard(*io_))) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([io = io_] { io->run(); });
  }
  Wedgeable(const Wedgeable&) = delete;
  Wedgeable& operator=(const Wedgeable&) = delete;
  ~Wedgeable() {
    if (wedged_) {
      for (auto& t : threads_) t.detach();
      // Left behind on purpose, and reachable, so the leak check passes them over.
      static auto* const left_behind = new std::vector<void*>;
      left_behind->insert(left_behind->end(), {io_, work_, kept_});
      return;
    }
    delete work_;
    io_->stop();
    for (auto& t : threads_) t.join();
    delete kept_;
    delete io_;
  }

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Keeps `object` for as long as the threads may touch it.
  template <typename T>
  T& keep(std::shared_ptr<T> object) {
    kept_->push_back(object);
    return *object;
  }

  // Whether `done` became ready within `limit`.
  template <typename T>
  bool ready_within(std::future<T>& done, std::chrono::milliseconds limit) {
    if (done.wait_for(limit) != std::future_status::ready) wedged_ = true;
    return !wedged_;
  }
  // Whether `done()` turned true within `limit`.
  bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        wedged_ = true;
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool wedged() const { return wedged_; }

 private:
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context* io_;
  Work* work_;
  std::vector<std::shared_ptr<void>>* kept_ = new std::vector<std::shared_ptr<void>>;
  std::vector<std::thread> threads_;
  bool wedged_ = false;
};

// Runs `step` on a thread of its own and reports whether it returned within
// `limit`. One that did not is left wedged, detached for the rest of the
// process: it must hold everything it touches (shared, never the test's stack).
inline bool returns_within(std::chrono::milliseconds limit, std::function<void()> step) {
  std::packaged_task<void()> task(std::move(step));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  done.get();
  return true;
}

// Fails the test unless what it watches is gone by the time it goes itself. Declared
// before the runtime and whatever holds the watched object (the store), it checks
// that one of them held the last reference: nothing outlived the test's runtime.
class ExpectGone {
 public:
  ExpectGone() = default;
  ExpectGone(const ExpectGone&) = delete;
  ExpectGone& operator=(const ExpectGone&) = delete;
  ~ExpectGone() {
    if (watching_ && !watched_.expired()) ADD_FAILURE() << what_ << " outlived the test's runtime";
  }
  void watch(std::weak_ptr<const void> watched, const char* what) {
    watched_ = std::move(watched);
    what_ = what;
    watching_ = true;
  }

 private:
  std::weak_ptr<const void> watched_;
  const char* what_ = "";
  bool watching_ = false;
};

// A coroutine lambda's captures live in the lambda object, not in the coroutine frame:
// this keeps the lambda alive for as long as the coroutine runs.
template <typename F>
auto task(F f) -> decltype(f()) {
  co_return co_await f();
}

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime::test
