#include "agent/files/async.hpp"

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/layout.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/prefix_digest.hpp"
#include "agent/files/primitives.hpp"
#include "agent/files/recover.hpp"
#include "runtime/blocking.hpp"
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

// A stop in the middle of long file work ends it between two pieces: the hash
// of a received file, the rest of its running digest, its copy into a download
// folder on another filesystem. What it leaves waits for the next start, which
// verifies the file again and publishes it: the transfer paused at its full
// offset, the partial file whole, no draft and nothing under the final name.
TEST_F(AsyncTest, AStopEndsLongFileWorkBetweenPiecesAndTheNextStartRedoesIt) {
  const std::string content = pattern(4 * chunk_size + 123);
  const std::string draft_part = ".tavorin-transfer-";
  struct Case {
    const char* label;
    fault::Op op;           // the piece the stop comes at: its second one
    std::string path_part;  // of the file that piece reads or writes
    enum { whole_hash, running_digest, copy } work;
  };
  const Case cases[] = {
      {"hashing the whole received file", fault::Op::read, ".part", Case::whole_hash},
      {"the rest of its running digest", fault::Op::read, ".part", Case::running_digest},
      {"copying it across filesystems", fault::Op::write, draft_part, Case::copy},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(downloads());
    fs::create_directory(downloads());
    auto t = transfer(Direction::incoming);
    t.id = transfer_id(++n);
    t.size = content.size();
    t.offset = t.size;
    t.sha256 = sha256_of(content);
    write_file(spool_path(ctx_, t), content);
    stored(t);
    async::SettingsLock settings(this->settings());

    fault::reset();
    // The download folder is on another filesystem: no hard link reaches it.
    fault::arm({fault::Op::link, "", 1, EXDEV});
    fault::arm({.op = c.op, .path_contains = c.path_part, .nth = 2, .action = [this] {
                  pool_.request_stop();
                }});
    fault::start_trace();
    PrefixDigest digest(spool_path(ctx_, t));
    auto verify = [&]() -> asio::awaitable<void> {
      Hashed hashed;
      if (c.work == Case::copy) hashed.sha256 = t.sha256;
      if (c.work == Case::whole_hash) hashed = co_await async::hash_received(pool_, ctx_, t);
      if (c.work == Case::running_digest) {
        try {
          hashed.sha256 = co_await runtime::run_blocking(pool_, [&] { return digest.finish(); });
        } catch (const tavorin::Error& e) {
          hashed.failure = e;
        }
      }
      auto guard = co_await settings.read();
      co_await async::conclude(pool_, ctx_, t, *guard, hashed);
    };
    auto done = asio::co_spawn(io_, verify(), asio::use_future);
    io_.restart();
    run();
    done.get();

    const auto pieces = std::ranges::count_if(fault::trace(), [&](const fault::Event& e) {
      return e.op == c.op && e.path.find(c.path_part) != std::string::npos;
    });
    EXPECT_EQ(pieces, 2) << "the work ended at the first piece after the stop";
    EXPECT_EQ(loaded(t).status, TransferStatus::paused);
    EXPECT_EQ(loaded(t).offset, t.size);
    EXPECT_EQ(loaded(t).error, "received file kept but not yet published: the agent is stopping");
    EXPECT_TRUE(read_file(spool_path(ctx_, t)) == content) << "the partial file is whole";
    EXPECT_FALSE(fs::exists(draft_path_in(downloads(), t)));
    EXPECT_FALSE(fs::exists(download_path(this->settings(), t)));

    // The next start: a pool started again, whose work runs to its end.
    pool_.shutdown();
    pool_.start(2);
    fault::reset();
    fault::arm({fault::Op::link, "", 1, EXDEV});
    fault::start_trace();
    auto recovered = asio::co_spawn(io_, async::recover(pool_, ctx_, settings), asio::use_future);
    io_.restart();
    run();
    recovered.get();
    EXPECT_EQ(loaded(t).status, TransferStatus::completed);
    EXPECT_TRUE(read_file(download_path(this->settings(), t)) == content);
    EXPECT_FALSE(fs::exists(spool_path(ctx_, t)));
    EXPECT_TRUE(std::ranges::any_of(fault::trace(), [&](const fault::Event& e) {
      return e.op == fault::Op::read && e.path == spool_path(ctx_, t).string();
    })) << "verified again before it was published";
  }
}

}  // namespace
}  // namespace files::test
