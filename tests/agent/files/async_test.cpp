#include "agent/files/async.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/partial.hpp"
#include "support.hpp"

namespace files::test {
namespace {

namespace asio = boost::asio;
using protocol::Direction;
using protocol::TransferStatus;

class AsyncTest : public StoreTest {
 protected:
  ~AsyncTest() override { pool_.shutdown(); }

  // Runs the io_context on this thread until every spawned task has ended.
  void run() { io_.run(); }

  asio::io_context io_;  // one executor thread: tasks start in the order spawned
  runtime::BlockingPool pool_{2};
};

// A settings writer queued behind a publication gets the lock only once the
// completion is saved: the download folder cannot change under the publication.
TEST_F(AsyncTest, PublishHoldsTheSettingsReadLockUntilCompletionIsSaved) {
  const std::string content = pattern(300'000);
  auto t = transfer(Direction::incoming);
  t.size = content.size();
  t.offset = t.size;
  write_file(spool_path(ctx_, t), content);
  t.sha256 = hash_file(spool_path(ctx_, t));
  stored(t);
  async::SettingsLock settings(this->settings());

  auto publishing = asio::co_spawn(io_, async::publish(pool_, ctx_, t, settings), asio::use_future);
  std::optional<TransferStatus> seen_by_writer;
  auto writing = asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await settings.write();
        seen_by_writer = loaded(t).status;
        guard->download_dir = "/elsewhere";
      },
      asio::use_future);
  run();
  publishing.get();
  writing.get();
  EXPECT_EQ(seen_by_writer, TransferStatus::completed);
  EXPECT_EQ(t.status, TransferStatus::completed);
  EXPECT_EQ(read_file(download_path(this->settings(), t)), content);
}

TEST_F(AsyncTest, WorkRunsOffTheExecutorThreadAndErrorsReachTheCaller) {
  const std::string content = pattern(100);
  auto t = transfer(Direction::incoming);
  t.size = content.size();
  stored(t);
  std::thread::id executor_thread, hashing_thread;
  auto task = [&]() -> asio::awaitable<void> {
    executor_thread = std::this_thread::get_id();
    co_await async::create_partial(pool_, ctx_, t);
    uint64_t expected = 0;
    std::span data(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    EXPECT_TRUE(co_await async::receive_fragment(pool_, ctx_, t, expected, 0, data, true));
    EXPECT_EQ(expected, 100u);
    EXPECT_EQ(t.offset, 100u);
    co_await async::create_partial(pool_, ctx_, t);  // exists already
  };
  auto done = asio::co_spawn(io_, task(), asio::use_future);
  ctx_.changed = [&] { hashing_thread = std::this_thread::get_id(); };
  run();
  EXPECT_THROW(done.get(), tavorin::Error);
  EXPECT_EQ(loaded(t).offset, 100u);

  io_.restart();
  auto failing = asio::co_spawn(io_, async::fail_source(pool_, ctx_, t, tavorin::Error("x")),
                                asio::use_future);
  run();
  failing.get();
  EXPECT_NE(hashing_thread, std::thread::id());
  EXPECT_NE(hashing_thread, executor_thread) << "the save and its notice ran on the pool";
}

}  // namespace
}  // namespace files::test
