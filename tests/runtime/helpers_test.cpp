// The time-out wrapper, detached spawning and blocking work.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test::Runtime;
using test::sleep_for;

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

// An operation that ignores cancellation and still delivers its value: what a
// receive does when the item arrived in the same instant as the time-out.
asio::awaitable<std::string> stubborn(std::chrono::milliseconds delay) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep_for(delay);
  co_return std::string("frame");
}

asio::awaitable<void> fail_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw tavorin::Error("connection closed");
}

// The wrapper races right on the caller's strand, or on a strand of its own when the
// caller runs directly on the multi-threaded io_context: both must behave the same.
class WithTimeoutOn : public ::testing::TestWithParam<bool> {
 protected:
  asio::any_io_executor executor() {
    if (GetParam()) return asio::make_strand(rt.executor());
    return rt.executor();
  }
  Runtime rt;
};

TEST_P(WithTimeoutOn, OutcomeTable) {
  auto ex = executor();
  // Finished in time.
  EXPECT_EQ(rt.run(ex, with_timeout(1s, value_after(1ms, 7))), std::optional<int>(7));
  // The limit passes first: nothing, and the operation is cancelled (it would take 10 s).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.run(ex, with_timeout(5ms, value_after(10s, 7))), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The loser still carries data after the limit: it is kept, not thrown away.
  EXPECT_EQ(rt.run(ex, with_timeout(1ms, stubborn(20ms))), std::optional<std::string>("frame"));
  // void operations report whether they finished.
  EXPECT_TRUE(rt.run(ex, with_timeout(1s, sleep_for(1ms))));
  EXPECT_FALSE(rt.run(ex, with_timeout(1ms, sleep_for(10s))));
}

TEST_P(WithTimeoutOn, CancellingTheCallerCancelsTheOperation) {
  // The signal is emitted on a strand the task runs on, as Asio requires.
  auto strand = GetParam() ? executor() : asio::any_io_executor(asio::make_strand(rt.executor()));
  asio::cancellation_signal cancel;
  std::promise<bool> aborted;
  asio::co_spawn(strand, with_timeout(10s, value_after(10s, 1)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   try {
                     if (e) std::rethrow_exception(e);
                     aborted.set_value(false);
                   } catch (const boost::system::system_error& error) {
                     aborted.set_value(error.code() == asio::error::operation_aborted);
                   }
                 }));
  rt.run(sleep_for(5ms));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = aborted.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_P(WithTimeoutOn, CallerKeepsItsCancellationBehaviour) {
  // Racing on the caller's own strand must leave the caller as it found it: a later
  // cancellation still throws at its next wait.
  auto ex = executor();
  auto task = [&]() -> asio::awaitable<bool> {
    co_await with_timeout(1ms, sleep_for(10s));
    co_return co_await asio::this_coro::throw_if_cancelled();
  };
  EXPECT_TRUE(rt.run(ex, task()));
}

INSTANTIATE_TEST_SUITE_P(Executor, WithTimeoutOn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Strand" : "IoContext"; });

TEST(WithTimeout, FailuresPropagateAndTimeOutThrowsTheGivenMessage) {
  Runtime rt;
  try {
    rt.run(with_timeout(1s, fail_after(1ms)));
    FAIL() << "expected the operation's error";
  } catch (const tavorin::Error& e) {
    EXPECT_STREQ(e.what(), "connection closed");
  }
  try {
    rt.run(with_timeout(1ms, value_after(10s, 1), "handshake timed out"));
    FAIL() << "expected a time-out";
  } catch (const tavorin::Error& e) {
    EXPECT_STREQ(e.what(), "handshake timed out");
  }
  EXPECT_EQ(rt.run(with_timeout(1s, value_after(1ms, 3), "handshake timed out")), 3);
}

TEST(WithTimeout, MoveOnlyValues) {
  Runtime rt;
  auto make = []() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
  auto result = rt.run(with_timeout(1s, make()));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 5);
}

TEST(WithTimeout, ManyConcurrentRacesNearTheLimit) {
  // Operations finishing right around their limit, on several threads: every value
  // produced must be reported, never dropped.
  Runtime rt;
  auto many = []() -> asio::awaitable<void> {
    int delivered = 0;
    for (int i = 0; i < 200; ++i) {
      auto r = co_await with_timeout(1ms, stubborn(std::chrono::milliseconds(i % 3)));
      if (r) ++delivered;
    }
    EXPECT_EQ(delivered, 200);
  };
  rt.run(many());
}

TEST(Race, FirstFinisherWinsAndLateLoserValuesAreKept) {
  Runtime rt;
  // The engine's shape: a receive, a tick, an outbox wake.
  auto r = rt.run(race(value_after(1ms, 5), sleep_for(10s), stubborn(20ms)));
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(std::get<0>(r.values), std::optional<int>(5));
  EXPECT_FALSE(std::get<1>(r.values));  // cancelled
  EXPECT_TRUE(r.errors[1]);
  // The stubborn loser finished anyway: its value is there.
  EXPECT_EQ(std::get<2>(r.values), std::optional<std::string>("frame"));
  // A failure wins the race too, and is reported rather than thrown.
  auto f = rt.run(race(fail_after(1ms), value_after(10s, 1)));
  EXPECT_EQ(f.first, 0u);
  EXPECT_TRUE(f.errors[0]);
  EXPECT_FALSE(std::get<1>(f.values));
}

TEST(Race, CancellingTheCallerCancelsEveryOperation) {
  Runtime rt;
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<bool> aborted;
  asio::co_spawn(strand, race(value_after(10s, 1), sleep_for(10s)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   aborted.set_value(e != nullptr);
                 }));
  rt.run(sleep_for(5ms));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = aborted.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(Spawn, FailureReachesTheSinkAndSuccessDoesNot) {
  Runtime rt;
  std::promise<std::string> failure;
  std::atomic<int> reports{0};
  auto record = [&](std::exception_ptr e) {
    ++reports;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure.set_value(ex.what());
    }
  };
  auto ok = []() -> asio::awaitable<void> { co_return; };
  spawn(rt.executor(), ok(), record);
  spawn(rt.executor(), fail_after(1ms), record);
  auto got = failure.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), "connection closed");
  rt.shutdown();
  EXPECT_EQ(reports.load(), 1);
  // A throwing sink and an empty sink are both harmless.
  Runtime again;
  spawn(again.executor(), fail_after(0ms), [](std::exception_ptr) { throw 1; });
  spawn(again.executor(), fail_after(0ms), nullptr);
  again.run(sleep_for(10ms));
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  BlockingPool pool(2);
  Runtime rt;
  auto task = [&]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    EXPECT_EQ(v, 42);
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
    co_await run_blocking(pool, [] {});
    try {
      co_await run_blocking(pool, []() -> int { throw tavorin::Error("disk full"); });
      ADD_FAILURE() << "expected the work's error";
    } catch (const tavorin::Error& e) {
      EXPECT_STREQ(e.what(), "disk full");
    }
    auto moved = co_await run_blocking(pool, [] { return std::make_unique<int>(9); });
    EXPECT_EQ(*moved, 9);
  };
  rt.run(task());
  // The pool's last bookkeeping can still be in flight on an io thread after the
  // caller resumed: stop those threads before the pool goes away.
  rt.shutdown();
  pool.shutdown();
}

// A time-out or a cancelled parent must not tear the caller away from work that
// still runs on the pool (it may use the caller's locals): the caller waits for it.
TEST(RunBlocking, CancelledCallerStillWaitsForTheWork) {
  // A second pool thread is free to deliver the cancellation while the work runs.
  BlockingPool pool(2);
  Runtime rt;
  std::atomic<bool> finished{false};
  auto task = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_timeout(5ms, run_blocking(pool, [&] {
                                      std::this_thread::sleep_for(50ms);
                                      finished = true;
                                      return 7;
                                    }));
  };
  // The work finished while its caller was being cancelled: its value is kept.
  EXPECT_EQ(rt.run(task()), std::optional<int>(7));
  EXPECT_TRUE(finished.load());
  rt.shutdown();
  pool.shutdown();
}

// Shutting a pool down while its callers' runtime still runs: the work it accepted
// runs to its end and its caller gets the result; work offered afterwards, or to a
// pool that never ran, fails in the caller and never runs.
TEST(BlockingPool, FinishesWhatItAcceptedAndRefusesTheRestVisibly) {
  BlockingPool pool(2);
  Runtime rt;
  std::promise<void> started;
  std::atomic<bool> late_ran{false};
  auto caller = [&]() -> asio::awaitable<std::string> {
    std::string seen = std::to_string(co_await run_blocking(pool, [&] {
      started.set_value();
      // Still running when the shutdown begins.
      while (pool.running()) std::this_thread::sleep_for(1ms);
      return 1;
    }));
    try {
      co_await run_blocking(pool, [&] { late_ran = true; });
    } catch (const tavorin::Error& e) {
      seen += std::string(", ") + e.what();
    }
    co_return seen;
  };
  auto outcome = asio::co_spawn(rt.io(), test::task(caller), asio::use_future);
  started.get_future().wait();
  pool.shutdown();  // returns only once the sleeping work has handed its result over
  EXPECT_FALSE(pool.running());
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "1, blocking pool is not running");
  EXPECT_FALSE(late_ran.load());

  BlockingPool idle;
  try {
    rt.run(run_blocking(idle, [] { return 2; }));
    ADD_FAILURE() << "a pool that never ran accepted work";
  } catch (const tavorin::Error& e) {
    EXPECT_STREQ(e.what(), kPoolNotRunning);
  }
  // A pool that was shut down can run again.
  idle.start(1);
  EXPECT_EQ(rt.run(run_blocking(idle, [] { return 3; })), 3);
}

// The last work can finish on a pool thread while its caller's thread is still
// inside the post that handed it over: a shutdown and destruction of the pool that
// follow at once must wait for that post (ThreadSanitizer saw the pool destroyed
// under it).
TEST(BlockingPool, GoesAwaySafelyRightAfterItsLastWork) {
  Runtime rt;
  for (int round = 0; round < 200; ++round) {
    auto pool = std::make_unique<BlockingPool>(1);
    std::promise<void> ran;
    auto caller = [&]() -> asio::awaitable<void> {
      co_await run_blocking(*pool, [&] { ran.set_value(); });
    };
    auto done = asio::co_spawn(rt.io(), caller(), asio::use_future);
    ran.get_future().wait();
    pool.reset();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
}

// Long work sees the stop of its own pool, and only there: not in another pool's
// work, not outside pool work, not once the pool was started again. A shutdown
// asks it too, so work still running when it begins ends sooner.
TEST(BlockingPool, LongWorkSeesAStopOfItsOwnPool) {
  // The pools go first: a pool thread may still be inside the post of its last
  // completion when the caller has already resumed.
  Runtime rt;
  BlockingPool pool(1);
  BlockingPool other(1);
  auto seen_in = [&rt](BlockingPool& p) {
    return rt.run(run_blocking(p, [] { return stop_requested(); }));
  };
  EXPECT_FALSE(seen_in(pool));
  pool.request_stop();
  EXPECT_TRUE(seen_in(pool));
  EXPECT_FALSE(seen_in(other));
  EXPECT_FALSE(stop_requested()) << "not pool work";
  pool.shutdown();
  pool.start(1);
  EXPECT_FALSE(seen_in(pool));

  std::promise<void> started;
  auto long_work = [&]() -> asio::awaitable<bool> {
    co_return co_await run_blocking(pool, [&] {
      started.set_value();
      // Bounded, so that a shutdown that never asks fails the test instead of hanging it.
      for (int piece = 0; piece < 5000 && !stop_requested(); ++piece)
        std::this_thread::sleep_for(1ms);
      return stop_requested();
    });
  };
  auto outcome = asio::co_spawn(rt.io(), long_work(), asio::use_future);
  started.get_future().wait();
  pool.shutdown();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  rt.shutdown();
}

// The agent's pool runs only while an owner lives (a test Runtime owns it), until
// the last of several overlapping owners goes.
TEST(BlockingPool, AgentPoolRunsOnlyWhileOwned) {
  auto runtime = std::make_unique<Runtime>();
  EXPECT_EQ(runtime->run(run_blocking(blocking_pool(), [] { return 4; })), 4);
  { Runtime second; }
  EXPECT_EQ(runtime->run(run_blocking(blocking_pool(), [] { return 5; })), 5);
  runtime.reset();
  EXPECT_FALSE(blocking_pool().running());
  // With nobody owning it, work is refused in the caller instead of being lost.
  asio::io_context io;
  auto refused =
      asio::co_spawn(io, run_blocking(blocking_pool(), [] { return 5; }), asio::use_future);
  io.run();
  try {
    refused.get();
    ADD_FAILURE() << "the unowned pool accepted work";
  } catch (const tavorin::Error& e) {
    EXPECT_STREQ(e.what(), kPoolNotRunning);
  }
}

}  // namespace
}  // namespace runtime
