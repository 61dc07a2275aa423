// The agent's run in this process: what is still running on the blocking pool when
// the run ends.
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
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string text;
  std::atomic<bool> late_ran{false};
};

// Starts the graceful stop from the pool and sleeps on past the end of serving,
// until the run stops its pool; then asks for more.
boost::asio::awaitable<void> sleeper(std::shared_ptr<Seen> seen) {
  auto& pool = runtime::blocking_pool();
  seen->text = std::to_string(co_await runtime::run_blocking(pool, [&pool] {
    ::kill(::getpid(), SIGTERM);
    while (pool.running()) std::this_thread::sleep_for(1ms);
    return 7;
  }));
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
  agent::Args args;
  args.data_dir = dir.path();
  args.http_port = 0;
  args.tcp_port = 0;
  args.no_mdns = true;
  auto seen = std::make_shared<Seen>();
  agent::RunOptions options;
  options.on_serving = [seen](const boost::asio::any_io_executor& ex) {
    boost::asio::co_spawn(ex, sleeper(seen), boost::asio::detached);
  };
  agent::run(args, options);
  EXPECT_EQ(seen->text, "7, blocking pool is not running");
  EXPECT_FALSE(seen->late_ran.load());
  EXPECT_FALSE(runtime::blocking_pool().running());
}

}  // namespace
