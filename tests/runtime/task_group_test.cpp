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

// Runs a scenario on io_context threads of its own. A group whose spawn runs
// a task inline under its own lock deadlocks those threads, and they can then
// never be joined: past `limit` the runtime and the group are left behind,
// parked for the rest of the process, and the test fails instead of hanging
// the binary.
class Deadline {
 public:
  Deadline() : io_(new asio::io_context), work_(new Work(asio::make_work_guard(*io_))) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([io = io_] { io->run(); });
  }
  ~Deadline() {
    if (wedged_) {
      for (auto& t : threads_) t.detach();
      return;  // io_, work_ and group_ leak on purpose
    }
    delete work_;
    io_->stop();
    for (auto& t : threads_) t.join();
    delete group_;
    delete io_;
  }

  asio::io_context& io() { return *io_; }
  TaskGroup& group() { return *group_; }

  // Whether the group's wait completed within `limit`.
  bool waited_within(std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(*io_, group_->wait(), asio::use_future);
    wedged_ = done.wait_for(limit) != std::future_status::ready;
    return !wedged_;
  }
  // Whether `done` turned true within `limit`.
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

 private:
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  asio::io_context* io_;
  Work* work_;
  TaskGroup* group_ = new TaskGroup;
  std::vector<std::thread> threads_;
  bool wedged_ = false;
};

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
    Deadline rt;
    std::atomic<int> started{0};
    int expected = 0;
    for (int level = 0, width = 1; level <= row.depth; ++level, width *= row.fan) expected += width;
    const auto park = row.stop_while_spawning ? std::chrono::steady_clock::duration(1h)
                                              : std::chrono::steady_clock::duration(10ms);
    // From handlers that run on the io_context's threads, as an accept loop's do.
    constexpr int kRoots = 16;
    for (int i = 0; i < kRoots; ++i) {
      asio::post(rt.io(), [&] {
        rt.group().spawn(rt.io().get_executor(),
                         spawning(rt.group(), row.depth, row.fan, park, started));
      });
    }
    if (row.stop_while_spawning) {
      ASSERT_TRUE(rt.within(5s, [&] { return started.load() > 0; })) << "nothing started";
      rt.group().stop();
    } else {
      ASSERT_TRUE(rt.within(5s, [&] { return started.load() == kRoots * expected; }))
          << "started " << started.load() << " of " << kRoots * expected;
    }
    ASSERT_TRUE(rt.waited_within(5s)) << "the group never emptied: its threads are wedged";
    EXPECT_EQ(rt.group().size(), 0u);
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
