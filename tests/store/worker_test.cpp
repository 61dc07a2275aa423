// The one connection: first come, first served, the pool wait, and the
// asynchronous face completing on the caller's executor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "fixture.hpp"
#include "store/async.hpp"

namespace store_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Holds the connection with a job until released.
class Holder {
 public:
  explicit Holder(const store::Store& s) {
    thread_ = std::thread([this, s] {
      s.run([this](store::Session& session) {
        store::Transaction tx(session.db());
        session.db().prepare("INSERT INTO uploads VALUES ('held', 1)").run();
        started_.set_value();
        release_.get_future().wait();
        tx.commit();
      });
    });
    started_.get_future().wait();
  }
  void release() {
    release_.set_value();
    thread_.join();
  }
  ~Holder() {
    if (thread_.joinable()) release();
  }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  std::thread thread_;
};

TEST(StoreWorker, WaitingCallsRunInArrivalOrderAfterTheHolder) {
  TempDir dir;
  auto s = store::Store::open(dir.path() / "db", store::Options{10s});
  std::mutex mutex;
  std::vector<std::string> order;
  boost::asio::io_context io;
  Holder holder(s);
  for (std::string name : {"a", "b", "c", "d"}) {
    boost::asio::co_spawn(
        io,
        [&, name]() -> boost::asio::awaitable<void> {
          // Each reads what the holder wrote: it only runs after the commit.
          auto held = co_await store::run_async(s, [](store::Session& session) {
            auto st = session.db().prepare("SELECT COUNT(*) FROM uploads WHERE id='held'");
            st.step();
            return st.int64(0);
          });
          std::lock_guard lock(mutex);
          order.push_back(name + std::to_string(held));
        },
        boost::asio::detached);
  }
  io.poll();  // every coroutine has queued its job, in spawn order
  std::this_thread::sleep_for(20ms);
  io.poll();
  EXPECT_TRUE(order.empty());
  holder.release();
  io.run();
  EXPECT_THAT(order, ElementsAre("a1", "b1", "c1", "d1"));
}

TEST(StoreWorker, CallsTimeOutWhileAJobHoldsTheConnection) {
  TempDir dir;
  auto s = store::Store::open(dir.path() / "db", store::Options{50ms});
  Holder holder(s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { s.transfers(); }), store::kPoolTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  boost::asio::io_context io;
  std::string async_error;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          co_await store::AsyncStore(s).release_upload("held");
        } catch (const std::exception& e) {
          async_error = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(async_error, store::kPoolTimeout);

  holder.release();
  // The timed-out calls never ran; the holder's work stands.
  EXPECT_EQ(s.run([](store::Session& session) {
    auto st = session.db().prepare("SELECT COUNT(*) FROM uploads");
    st.step();
    return st.int64(0);
  }),
            1);
}

TEST(StoreWorker, AsyncFaceResumesOnTheCallersExecutor) {
  TempDir dir;
  auto s = store::Store::open(dir.path() / "db");
  store::AsyncStore async(s);
  boost::asio::thread_pool runtime(2);
  std::promise<std::vector<std::thread::id>> done;
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<std::thread::id> threads;
        co_await async.insert_message(message("m1"));
        threads.push_back(std::this_thread::get_id());
        auto listed = co_await async.messages(kPeer);
        threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(listed.size(), 1u);
        std::string error;
        try {
          co_await async.message("missing");
        } catch (const tavorin::Error& e) {
          error = e.what();
        }
        EXPECT_EQ(error, "message not found");
        auto granted = co_await async.reserve_upload_up_to("u1", 1, 2);
        EXPECT_EQ(granted, 2u);
        done.set_value(threads);
      },
      boost::asio::detached);
  const auto threads = done.get_future().get();
  const auto worker = s.run([](store::Session&) { return std::this_thread::get_id(); });
  for (const auto& id : threads) EXPECT_NE(id, worker);
  runtime.join();
}

// Whoever destroys an io_context that jobs complete into waits for the worker first:
// a job counts until its outcome has been handed over, whether it ran or expired, so
// once the worker is idle every outcome already waits on the io_context.
TEST(StoreWorker, IdleOnlyOnceEveryOutcomeIsHandedOver) {
  TempDir dir;
  auto s = store::Store::open(dir.path() / "db", store::Options{50ms});
  EXPECT_TRUE(s.wait_idle(0ms));
  boost::asio::io_context io;
  std::vector<std::string> outcomes;
  const auto ask = [&](auto job) {
    boost::asio::co_spawn(
        io,
        [&, job]() -> boost::asio::awaitable<void> {
          try {
            co_await store::run_async(s, job);
            outcomes.push_back("ran");
          } catch (const std::exception& e) {
            outcomes.push_back(e.what());
          }
        },
        boost::asio::detached);
    io.poll();  // the job is queued
  };

  Holder holder(s);
  ask([](store::Session&) {});
  io.run();  // until the job has expired behind the holder
  EXPECT_THAT(outcomes, ElementsAre(store::kPoolTimeout));
  EXPECT_FALSE(s.wait_idle(0ms)) << "the holder still runs";
  holder.release();
  EXPECT_TRUE(s.wait_idle(5s)) << "an expired job counts no more";
  io.restart();

  ask([](store::Session&) { std::this_thread::sleep_for(100ms); });
  EXPECT_FALSE(s.wait_idle(0ms));
  ASSERT_TRUE(s.wait_idle(5s));
  io.poll();  // takes what is there, waits for nothing
  EXPECT_THAT(outcomes, ElementsAre(store::kPoolTimeout, "ran"));
}

TEST(StoreWorker, ClonesShareOneConnectionThatOutlivesTheOriginal) {
  TempDir dir;
  std::optional<store::Store> original = store::Store::open(dir.path() / "db");
  const store::Store clone = *original;
  original->insert_message(message("m1"));
  original.reset();
  EXPECT_EQ(clone.message("m1").body, "hello");
}

}  // namespace
}  // namespace store_test
