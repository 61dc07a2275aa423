// The task group: stopping cancels every member and refuses new ones; waiting
// ends when none is left, also when a member was inside work that cannot stop.
#include "runtime/task_group.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "support.hpp"

namespace runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Runtime;
using test::sleep_for;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Reports {
  std::mutex mutex;
  std::vector<std::string> errors;
  ErrorSink sink() {
    return [this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        std::lock_guard lock(mutex);
        errors.emplace_back(error.what());
      }
    };
  }
};

TEST(TaskGroup, StopCancelsEveryMemberAndWaitOutlastsWorkThatCannotStop) {
  Runtime rt;
  BlockingPool pool(1);
  Reports reports;
  TaskGroup group;
  std::atomic<bool> blocking_done{false};
  std::atomic<int> started{0};

  // Parked on a timer for ever.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
                              ++started;
                              co_await sleep_for(1h);
                            }),
                            reports.sink()));
  }
  // Inside blocking work when the stop comes: the wait must cover it.
  ASSERT_TRUE(group.spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
                            ++started;
                            co_await run_blocking(pool, [&] {
                              std::this_thread::sleep_for(200ms);
                              blocking_done = true;
                            });
                          }),
                          reports.sink()));
  // Fails on its own before the stop: reported.
  ASSERT_TRUE(group.spawn(rt.executor(), test::task([]() -> asio::awaitable<void> {
                            throw tavorin::Error("device is not paired");
                            co_return;
                          }),
                          reports.sink()));

  ASSERT_TRUE(eventually([&] { return started == 4 && group.size() == 4; }));
  group.stop();
  EXPECT_TRUE(group.stopped());
  bool ran = false;
  EXPECT_FALSE(group.spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
                             ran = true;
                             co_return;
                           }),
                           reports.sink()));

  rt.run(group.wait());
  EXPECT_TRUE(blocking_done) << "waiting ended while a member was still in blocking work";
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(ran) << "a task refused after the stop never runs";
  // The stop's own cancellation is no failure.
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.errors, std::vector<std::string>{"device is not paired"});
}

// A stop from one thread while another spawns: whatever member the group took
// is cancelled and ends, without taking an io_context thread down with it (a
// member cancelled before its first step ends without ever suspending, which
// Asio's co_spawn does not survive), and without escaping the stop (the wait
// would hang on a member parked for an hour).
TEST(TaskGroup, AStopRacingASpawnReachesTheNewMember) {
  Runtime rt;
  for (int round = 0; round < 200; ++round) {
    TaskGroup group;
    std::atomic<int> spawned{0};
    std::thread spawner([&] {
      while (group.spawn(rt.executor(), sleep_for(1h))) ++spawned;
    });
    while (spawned < round % 8 + 1) std::this_thread::yield();
    group.stop();
    spawner.join();
    rt.run(group.wait());
    ASSERT_EQ(group.size(), 0u) << "round " << round;
  }
}

TEST(TaskGroup, WaitEndsWhenTheLastMemberEndsByItself) {
  Runtime rt;
  TaskGroup group;
  rt.run(group.wait());  // nobody there: at once
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
                            co_await sleep_for(50ms);
                            finished = true;
                          })));
  rt.run(group.wait());
  EXPECT_TRUE(finished);
  EXPECT_FALSE(group.stopped());
}

}  // namespace
}  // namespace runtime
