// The gate mutex, the reader-writer lock, map locks and admission semaphores, on a
// multi-threaded io_context.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/map_lock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test::Runtime;
using test::sleep_for;

// Polls (briefly sleeping) until `done()` holds; fails the task after 5 s.
template <typename F>
asio::awaitable<void> until(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await sleep_for(1ms);
  if (!done()) throw std::runtime_error("condition not reached");
}

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndAwaits) {
  Runtime rt(6);
  AsyncMutex gate;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  long counter = 0;  // only touched under the gate
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      auto guard = co_await gate.lock();
      if (inside.fetch_add(1) != 0) ++overlaps;
      long seen = counter;
      co_await yield();  // held across a suspension, maybe resumed on another thread
      counter = seen + 1;
      inside.fetch_sub(1);
    }
    ++done;
  };
  for (int i = 0; i < 8; ++i) spawn(rt.executor(), worker(), nullptr);
  rt.run(until([&] { return done.load() == 8; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 800);
  EXPECT_FALSE(gate.is_locked());
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  Runtime rt;
  AsyncMutex gate;
  auto holder = gate.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(gate.try_lock());
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> finished{0};
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await gate.lock();
    {
      std::lock_guard lock(order_mutex);
      order.push_back(id);
    }
    co_await sleep_for(1ms);  // a later waiter must not slip in meanwhile
    ++finished;
  };
  for (int id = 1; id <= 5; ++id) {
    spawn(rt.executor(), waiter(id), nullptr);
    rt.run(until([&] { return gate.waiter_count() == static_cast<std::size_t>(id); }));
  }
  // A newcomer's try_lock does not jump the queue after the release either.
  holder.reset();
  EXPECT_FALSE(gate.try_lock());
  rt.run(until([&] { return finished.load() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(gate.is_locked());
}

TEST(AsyncMutex, CancelledWaiterDoesNotKeepTheLock) {
  namespace ops = asio::experimental::awaitable_operators;
  Runtime rt;
  struct Case {
    const char* name;
    std::function<asio::awaitable<bool>(AsyncMutex&)> wait;  // true when it got the lock
  };
  const std::vector<Case> cases = {
      {"with_timeout",
       [](AsyncMutex& m) -> asio::awaitable<bool> {
         auto got = co_await with_timeout(5ms, m.lock());
         co_return got.has_value();
       }},
      {"asio operator||",
       [](AsyncMutex& m) -> asio::awaitable<bool> {
         using ops::operator||;
         auto r = co_await (m.lock() || sleep_for(5ms));
         co_return r.index() == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncMutex gate;
    auto holder = gate.try_lock();
    EXPECT_FALSE(rt.run(c.wait(gate)));
    EXPECT_EQ(gate.waiter_count(), 0u);
    // A later waiter is served once the holder leaves, and nobody keeps the lock.
    std::atomic<bool> later_got_it{false};
    spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
            auto g = co_await gate.lock();
            later_got_it = true;
          }),
          nullptr);
    rt.run(until([&] { return gate.waiter_count() == 1; }));
    holder.reset();
    rt.run(until([&] { return later_got_it.load(); }));
    EXPECT_FALSE(gate.is_locked());
  }
}

TEST(AsyncMutex, CancellingTheParentTaskRemovesItsWaiter) {
  Runtime rt;
  AsyncMutex gate;
  auto holder = gate.try_lock();
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::atomic<bool> aborted{false};
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        try {
          auto g = co_await gate.lock();
        } catch (const boost::system::system_error&) {
          aborted = true;
        }
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  rt.run(until([&] { return gate.waiter_count() == 1; }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  rt.run(until([&] { return aborted.load(); }));
  EXPECT_EQ(gate.waiter_count(), 0u);
  holder.reset();
  EXPECT_FALSE(gate.is_locked());
}

TEST(AsyncMutex, DestroyedWaiterLeavesTheQueue) {
  AsyncMutex gate;  // outlives the io_context
  auto holder = gate.try_lock();
  {
    Runtime rt;
    spawn(rt.executor(),
          test::task([&]() -> asio::awaitable<void> { auto g = co_await gate.lock(); }), nullptr);
    rt.run(until([&] { return gate.waiter_count() == 1; }));
  }  // io_context destroyed with the waiter suspended: its frame is destroyed
  EXPECT_EQ(gate.waiter_count(), 0u);
  holder.reset();
  EXPECT_FALSE(gate.is_locked());
  EXPECT_TRUE(gate.try_lock());
}

TEST(AsyncMutex, LockHandedToAWaiterThatNeverResumesIsPassedOn) {
  // The holder releases while the waiter's resumption is still queued, and the waiter
  // is destroyed before it runs: the lock must not stay with it.
  AsyncMutex gate;
  auto holder = gate.try_lock();
  {
    Runtime rt;
    spawn(rt.executor(),
          test::task([&]() -> asio::awaitable<void> { auto g = co_await gate.lock(); }), nullptr);
    rt.run(until([&] { return gate.waiter_count() == 1; }));
    rt.shutdown();   // nothing runs from now on
    holder.reset();  // hands the lock over to the parked waiter
    EXPECT_TRUE(gate.is_locked());
  }
  EXPECT_FALSE(gate.is_locked());
}

TEST(AsyncMutex, WaitAndGuardsDoNotNeedTheMutexObject) {
  // A gate handle dropped while its lock is held and waited for: the waiter and both
  // guards keep working (ASan reports any use of the freed object).
  Runtime rt;
  auto gate = std::make_shared<AsyncMutex>();
  auto holder = gate->try_lock();
  std::atomic<bool> got{false};
  auto waiting = gate->lock();
  gate.reset();
  spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
          auto g = co_await std::move(waiting);
          got = true;
        }),
        nullptr);
  rt.run(sleep_for(2ms));
  EXPECT_FALSE(got.load());
  holder.reset();
  rt.run(until([&] { return got.load(); }));
}

TEST(AsyncMutex, TimeOutStressLeavesItFree) {
  // Many tasks racing short time-outs against lock hand-overs: whatever happens to
  // each, at the end nobody holds or waits for the lock.
  Runtime rt(6);
  AsyncMutex gate;
  std::atomic<int> done{0}, acquired{0};
  auto worker = [&](int seed) -> asio::awaitable<void> {
    for (int i = 0; i < 60; ++i) {
      auto guard =
          co_await with_timeout(std::chrono::microseconds((seed * 37 + i * 11) % 300), gate.lock());
      if (guard) {
        ++acquired;
        if (i % 3 == 0) co_await yield();
      }
    }
    ++done;
  };
  for (int i = 0; i < 12; ++i) spawn(rt.executor(), worker(i), nullptr);
  rt.run(until([&] { return done.load() == 12; }));
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(gate.waiter_count(), 0u);
  EXPECT_FALSE(gate.is_locked());
}

TEST(MutexOfValue, GuardsTheValue) {
  Runtime rt;
  Mutex<std::optional<std::string>> mobile;
  rt.run(test::task([&]() -> asio::awaitable<void> {
    {
      auto session = co_await mobile.lock();
      EXPECT_FALSE(session->has_value());
      *session = "phone";
      EXPECT_FALSE(mobile.try_lock());
    }
    auto again = mobile.try_lock();
    EXPECT_TRUE(again && (**again) == "phone");
  }));
}

TEST(AsyncRwLock, ReadersShareAndHoldAcrossAwaits) {
  Runtime rt;
  RwLock<std::string> device("macos 1234abcd");
  std::atomic<int> holding{0};
  auto reader = [&]() -> asio::awaitable<void> {
    auto guard = co_await device.read();
    ++holding;
    // Both readers must be inside together, or this never ends.
    co_await until([&] { return holding.load() == 2; });
    EXPECT_EQ(*guard, "macos 1234abcd");
  };
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
            co_await reader();
            ++done;
          }),
          nullptr);
  rt.run(until([&] { return done.load() == 2; }));
}

TEST(AsyncRwLock, WriterIsExclusiveAndNotOvertakenByLaterReaders) {
  Runtime rt;
  AsyncRwLock lock;
  std::mutex log_mutex;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    std::lock_guard l(log_mutex);
    log.push_back(std::move(what));
  };
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  std::atomic<int> done{0};
  spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
          auto w = co_await lock.write();
          note("writer in");
          EXPECT_FALSE(lock.try_read());
          co_await sleep_for(2ms);
          note("writer out");
          ++done;
        }),
        nullptr);
  rt.run(until([&] { return lock.waiter_count() == 1; }));
  // A reader arriving after the queued writer waits for it.
  EXPECT_FALSE(lock.try_read());
  spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          note("late reader");
          ++done;
        }),
        nullptr);
  rt.run(until([&] { return lock.waiter_count() == 2; }));
  note("first reader out");
  first_reader.reset();
  rt.run(until([&] { return done.load() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"first reader out", "writer in", "writer out",
                                           "late reader"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledAndDestroyedWaitersLeaveTheQueue) {
  AsyncRwLock lock;
  auto writer = lock.try_write();
  {
    Runtime rt;
    EXPECT_FALSE(rt.run(with_timeout(2ms, lock.read())));
    spawn(rt.executor(),
          test::task([&]() -> asio::awaitable<void> { auto r = co_await lock.read(); }), nullptr);
    spawn(rt.executor(),
          test::task([&]() -> asio::awaitable<void> { auto w = co_await lock.write(); }), nullptr);
    rt.run(until([&] { return lock.waiter_count() == 2; }));
    rt.shutdown();
    writer.reset();  // admits the parked reader, which never resumes
  }
  EXPECT_EQ(lock.waiter_count(), 0u);
  EXPECT_TRUE(lock.try_write());
}

// Readers queued behind a writer that gives up must not keep waiting for the
// reader in front: nothing excludes them any more.
TEST(AsyncRwLock, ReadersBehindAWriterThatGaveUpGetIn) {
  Runtime rt;
  AsyncRwLock lock;
  auto long_reader = lock.try_read();
  ASSERT_TRUE(long_reader);
  std::atomic<bool> writer_gave_up{false};
  std::atomic<bool> late_reader_in{false};
  spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
          writer_gave_up = !(co_await with_timeout(20ms, lock.write()));
        }),
        nullptr);
  rt.run(until([&] { return lock.waiter_count() == 1; }));
  spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          late_reader_in = true;
        }),
        nullptr);
  rt.run(until([&] { return writer_gave_up.load(); }));
  // The first reader still holds its lock.
  rt.run(until([&] { return late_reader_in.load(); }));
  EXPECT_EQ(lock.waiter_count(), 0u);
}

TEST(MapLock, OperationsRunUnderTheLock) {
  MapLock<std::map<std::string, int>> gates;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) gates.with_lock([](auto& m) { ++m["a"]; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(gates.with_read([](const auto& m) { return m.at("a"); }), 4000);
  EXPECT_EQ(gates.snapshot().size(), 1u);
}

TEST(Semaphore, AdmitsUpToItsPermitsWithoutWaiting) {
  Semaphore slots(2);
  auto a = slots.try_acquire();
  auto b = slots.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.available(), 0u);
  {
    auto moved = std::move(*a);  // the moved-from permit returns nothing
    a.reset();
    EXPECT_FALSE(slots.try_acquire());
  }
  EXPECT_EQ(slots.available(), 1u);
  auto c = slots.try_acquire();
  EXPECT_TRUE(c);
  c.reset();
  b.reset();
  EXPECT_EQ(slots.available(), 2u);
}

TEST(Semaphore, NeverOverAdmitsUnderContention) {
  Semaphore slots(3);
  std::atomic<int> holders{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto permit = slots.try_acquire()) {
          int now = ++holders;
          int p = peak.load();
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          --holders;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(slots.available(), 3u);
}

}  // namespace
}  // namespace runtime
