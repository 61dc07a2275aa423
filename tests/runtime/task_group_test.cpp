// The task group: stopping cancels every member and refuses new ones; waiting
// ends when none is left, also when a member was inside work that cannot stop.
#include "runtime/task_group.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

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

// A member that spawns `fan` members into its own group at its first step,
// before it ever suspends, down to `depth` levels; each then parks for `park`.
asio::awaitable<void> spawning(TaskGroup& group, int depth, int fan,
                               std::chrono::steady_clock::duration park,
                               std::atomic<int>& started) {
  ++started;
  const auto ex = co_await asio::this_coro::executor;
  for (int i = 0; depth > 0 && i < fan; ++i)
    group.spawn(inner_executor(ex), spawning(group, depth - 1, fan, park, started));
  co_await sleep_for(park);
}

// Nothing of a task runs inside spawn: a caller on an io_context thread (a
// listener's handler, a member's first step) may spawn again from what it
// starts, as deep as it likes, without taking the group's lock twice; and a
// stop racing those spawns still reaches every member, started or not.
TEST(TaskGroup, AMemberSpawnsIntoItsOwnGroupFromItsFirstStepAtAnyDepth) {
  struct Row {
    const char* name;
    int depth;
    int fan;
    bool stop_while_spawning;
  };
  const std::vector<Row> table = {
      {"one level", 1, 1, false},
      {"five levels, two each", 5, 2, false},
      {"eight levels, one each", 8, 1, false},
      {"five levels, two each, racing a stop", 5, 2, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // A group that runs a task inline under its lock wedges these threads:
    // they are then left behind, and the test fails instead of hanging.
    test::Wedgeable rt;
    TaskGroup& group = rt.keep(std::make_shared<TaskGroup>());
    std::atomic<int>& started = rt.keep(std::make_shared<std::atomic<int>>(0));
    int expected = 0;
    for (int level = 0, width = 1; level <= row.depth; ++level, width *= row.fan) expected += width;
    const auto park = row.stop_while_spawning ? std::chrono::steady_clock::duration(1h)
                                              : std::chrono::steady_clock::duration(10ms);
    // From handlers that run on the io_context's threads, as an accept loop's do.
    constexpr int kRoots = 16;
    for (int i = 0; i < kRoots; ++i) {
      asio::post(rt.io(), [&group, &started, ex = rt.executor(), row, park] {
        group.spawn(ex, spawning(group, row.depth, row.fan, park, started));
      });
    }
    if (row.stop_while_spawning) {
      ASSERT_TRUE(rt.within(5s, [&] { return started.load() > 0; })) << "nothing started";
      group.stop();
    } else {
      ASSERT_TRUE(rt.within(5s, [&] { return started.load() == kRoots * expected; }))
          << "started " << started.load() << " of " << kRoots * expected;
    }
    auto done = asio::co_spawn(rt.io(), group.wait(), asio::use_future);
    ASSERT_TRUE(rt.ready_within(done, 5s)) << "the group never emptied: its threads are wedged";
    EXPECT_EQ(group.size(), 0u);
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
