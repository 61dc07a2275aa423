// The agent's run in this process: what is still running on the blocking pool or
// the store's worker when the run ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/main/startup.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string text;
  std::atomic<bool> late_ran{false};
};

agent::Args quiet_args(const TempDir& dir) {
  agent::Args args;
  args.data_dir = dir.path();
  args.http_port = 0;
  args.tcp_port = 0;
  args.no_mdns = true;
  return args;
}

// Starts the graceful stop from the pool and sleeps on past the end of serving,
// until the run stops its pool, so that the caller resumes just before the
// runtime's threads stop.
boost::asio::awaitable<int> stop_and_outlast_serving() {
  auto& pool = runtime::blocking_pool();
  co_return co_await runtime::run_blocking(pool, [&pool] {
    ::kill(::getpid(), SIGTERM);
    while (pool.running()) std::this_thread::sleep_for(1ms);
    return 7;
  });
}

// Then asks the pool for more.
boost::asio::awaitable<void> sleeper(std::shared_ptr<Seen> seen) {
  auto& pool = runtime::blocking_pool();
  seen->text = std::to_string(co_await stop_and_outlast_serving());
  // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
  const auto late = [seen] { seen->late_ran = true; };
  try {
    co_await runtime::run_blocking(pool, late);
  } catch (const tavorin::Error& e) {
    seen->text += std::string(", ") + e.what();
  }
}

// Pool work still sleeping when the run stops (as an upload's clean-up or a session's
// verification hash can be) must not complete into the destroyed runtime: its caller
// gets the result before the runtime stops, and its next request is refused.
TEST(AgentRun, PoolWorkStillRunningAtTheEndReachesItsCallerBeforeTheRuntimeGoes) {
  TempDir dir("tavorin-run");
  auto seen = std::make_shared<Seen>();
  agent::RunOptions options;
  options.on_serving = [seen](const boost::asio::any_io_executor& ex, const store::Store&) {
    boost::asio::co_spawn(ex, sleeper(seen), boost::asio::detached);
  };
  agent::run(quiet_args(dir), options);
  EXPECT_EQ(seen->text, "7, blocking pool is not running");
  EXPECT_FALSE(seen->late_ran.load());
  EXPECT_FALSE(runtime::blocking_pool().running());
}

// Resumed by the pool's last result, asks the store for a job that is still running
// when the runtime's threads have stopped. The job holds a store handle of its own.
boost::asio::awaitable<void> late_store_job(std::shared_ptr<Seen> seen, store::Store store) {
  co_await stop_and_outlast_serving();
  // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
  const auto job = [seen](store::Session&) {
    std::this_thread::sleep_for(300ms);
    seen->late_ran = true;
  };
  co_await store::run_async(std::move(store), job);
  seen->text = "resumed after the stop";
}

// The job's outcome goes into the runtime: the run waits for it before the runtime
// goes, and the task is never resumed.
TEST(AgentRun, StoreJobStillRunningAtTheEndIsHandedOverBeforeTheRuntimeGoes) {
  TempDir dir("tavorin-run");
  auto seen = std::make_shared<Seen>();
  agent::RunOptions options;
  options.on_serving = [seen](const boost::asio::any_io_executor& ex, const store::Store& store) {
    boost::asio::co_spawn(ex, late_store_job(seen, store), boost::asio::detached);
  };
  agent::run(quiet_args(dir), options);
  EXPECT_TRUE(seen->late_ran.load());
  EXPECT_EQ(seen->text, "");
}

}  // namespace
