// The agent's run in this process: what is still running on the blocking pool or
// the store's worker when the run ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "agent/files/context.hpp"
#include "agent/files/durable.hpp"
#include "agent/files/fault.hpp"
#include "agent/files/layout.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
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

std::string log_text(const std::filesystem::path& data_dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  return text;
}

void stop_now(const boost::asio::any_io_executor&, const store::Store&) {
  ::kill(::getpid(), SIGTERM);
}

// Whatever wedges the stop, a signalled agent ends: past the watchdog's limit,
// with one ERROR that names the step still running and a status of its own,
// and the next start finds the data directory as it would after a kill. Each
// row's agent runs in a child process of its own, which the watchdog ends.
TEST(AgentRunDeathTest, AWedgedStopEndsPastTheWatchdogsLimit) {
  // The child goes on from here with this test's data directory; no other
  // thread runs yet: each run before ended all of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Row {
    const char* name;
    std::function<void(const boost::asio::any_io_executor&)> wedge;
    const char* step;
    const char* threads;
  };
  const std::vector<Row> table = {
      {"file work that never returns",
       [](const boost::asio::any_io_executor& ex) {
         boost::asio::co_spawn(ex,
                               runtime::run_blocking(runtime::blocking_pool(),
                                                     [] {
                                                       for (;;) std::this_thread::sleep_for(1h);
                                                     }),
                               boost::asio::detached);
       },
       "step=blocking pool threads=", "tavorin-pool "},
      {"every thread of the runtime stuck",
       [](const boost::asio::any_io_executor& ex) {
         for (int i = 0; i < 256; ++i)
           boost::asio::post(ex, [] {
             for (;;) std::this_thread::sleep_for(1h);
           });
       },
       "step=signal threads=", "tavorin-io "},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir("tavorin-run");
    EXPECT_EXIT(
        {
          agent::RunOptions options;
          options.watchdog.limit = 1500ms;
          options.on_serving = [&row](const boost::asio::any_io_executor& ex,
                                      const store::Store& store) {
            row.wedge(ex);
            stop_now(ex, store);
          };
          agent::run(quiet_args(dir), options);
          std::_Exit(0);
        },
        testing::ExitedWithCode(agent::WatchdogOptions{}.exit_status), "");
    const std::string log = log_text(dir.path());
    EXPECT_THAT(log, testing::HasSubstr(" ERROR tavorin_agent: stop did not finish "));
    EXPECT_THAT(log, testing::HasSubstr(row.step));
    // The threads by name, with what they wait in: the runtime's, the pool's.
    EXPECT_THAT(log, testing::HasSubstr(row.threads));

    // The lock went with the process, and the start's recovery takes it from there.
    agent::RunOptions again;
    again.on_serving = stop_now;
    agent::run(quiet_args(dir), again);
    EXPECT_THAT(log_text(dir.path()), testing::HasSubstr(" INFO tavorin_agent: agent started "));
  }
}

// A stop that the process spends stopped for longer than the watchdog's limit
// (SIGSTOP, a debugger, a laptop's lid) ends by itself once continued, with
// status 0: only time in which the process ran counts toward the limit. The
// agent stops itself while the stop waits for its file work, in a child
// process that this test continues.
TEST(AgentRunDeathTest, AStopSpentStoppedPastTheLimitEndsByItself) {
  constexpr auto limit = 2s;
  TempDir dir("tavorin-run");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    agent::RunOptions options;
    options.watchdog.limit = limit;
    options.on_serving = [](const boost::asio::any_io_executor& ex, const store::Store&) {
      auto& pool = runtime::blocking_pool();
      const auto stop_in_the_stop = [&pool] {
        ::kill(::getpid(), SIGTERM);
        while (pool.running()) std::this_thread::sleep_for(1ms);
        ::kill(::getpid(), SIGSTOP);
        return 0;
      };
      boost::asio::co_spawn(ex, runtime::run_blocking(pool, stop_in_the_stop),
                            boost::asio::detached);
    };
    try {
      agent::run(quiet_args(dir), options);
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << "ended before it stopped itself: " << status;
  std::this_thread::sleep_for(limit + 1s);
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  reap.done = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_THAT(log_text(dir.path()), testing::Not(testing::HasSubstr("stop did not finish")));
}

// A large received file published into a download folder on another disk is
// copied there piece by piece, each piece here slowed down so that the whole
// copy would outlast the watchdog's limit. The stop comes at its first piece;
// anything but the stop ending the copy is kept in `failure`.
boost::asio::awaitable<void> publish_slowly(std::filesystem::path data_dir, store::Store store,
                                            std::shared_ptr<protocol::Transfer> transfer,
                                            std::shared_ptr<std::string> failure) {
  const auto work = [&] {
    const files::Context ctx{data_dir, &store, {}};
    const std::filesystem::path partial = files::spool_path(ctx, *transfer);
    // Sparse: the copy reads and writes every byte all the same.
    files::truncate(files::create_new(partial), transfer->size);
    transfer->sha256 = files::hash_file(partial);
    store.reserve(*transfer);
    using files::fault::Op;
    files::fault::arm({Op::link, "", 1, EXDEV});
    const std::string draft = ".tavorin-transfer-";
    files::fault::arm(
        {.op = Op::write, .path_contains = draft, .action = [] { ::kill(::getpid(), SIGTERM); }});
    for (std::uint64_t piece = 1; piece < transfer->size / files::chunk_size; ++piece)
      files::fault::arm({.op = Op::write, .path_contains = draft, .action = [] {
                           std::this_thread::sleep_for(200ms);
                         }});
    files::publish(ctx, *transfer,
                   protocol::Settings{(data_dir / "downloads").string(), transfer->size});
  };
  try {
    co_await runtime::run_blocking(runtime::blocking_pool(), work);
    *failure = "the copy ran to its end";
  } catch (const tavorin::Error& e) {
    if (e.chain().back() != files::stopping_text) *failure = e.what();
  } catch (const std::exception& e) {
    *failure = e.what();
  }
}

// A stop during ordinary long work ends with status 0, not at the watchdog:
// the copy ends at its next piece and leaves no draft, and the next start
// verifies the file again and publishes it.
TEST(AgentRunDeathTest, AStopInTheMiddleOfALargeCopyEndsWellAndTheNextStartPublishes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir("tavorin-run");
  auto transfer = std::make_shared<protocol::Transfer>();
  transfer->id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  transfer->peer_id = std::string(64, 'a');
  transfer->direction = protocol::Direction::incoming;
  transfer->name = "large.bin";
  transfer->size = 64 * files::chunk_size;
  transfer->offset = transfer->size;
  transfer->status = protocol::TransferStatus::transferring;
  EXPECT_EXIT(
      {
        auto failure = std::make_shared<std::string>();
        agent::RunOptions options;
        options.on_serving = [&](const boost::asio::any_io_executor& ex,
                                 const store::Store& store) {
          boost::asio::co_spawn(ex, publish_slowly(dir.path(), store, transfer, failure),
                                boost::asio::detached);
        };
        agent::run(quiet_args(dir), options);
        std::fputs(failure->c_str(), stderr);
        std::_Exit(failure->empty() ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_THAT(log_text(dir.path()), testing::Not(testing::HasSubstr("stop did not finish")));
  const auto downloads = dir.path() / "downloads";
  EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "neither a draft nor a published file";

  agent::RunOptions again;
  again.on_serving = stop_now;
  agent::run(quiet_args(dir), again);
  const auto published = files::download_path_in(downloads, *transfer);
  ASSERT_TRUE(std::filesystem::exists(published));
  EXPECT_EQ(std::filesystem::file_size(published), transfer->size);
  const auto store = store::Store::open(dir.path() / "tavorin.sqlite3");
  EXPECT_EQ(store.transfer(transfer->id).status, protocol::TransferStatus::completed);
}

}  // namespace
