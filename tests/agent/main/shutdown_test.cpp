#include "agent/main/shutdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "agent/main/stop_watchdog.hpp"
#include "discovery/fake_responder.hpp"
#include "discovery/support.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "state/fixture.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

struct Lines {
  std::mutex mu;
  std::string text;
};

class CaptureSink final : public logging::Sink {
 public:
  explicit CaptureSink(Lines& lines) : lines_(lines) {}
  void write(std::chrono::sys_days, std::string_view line) override {
    std::lock_guard lock(lines_.mu);
    lines_.text += line;
  }
  void flush() override {}

 private:
  Lines& lines_;
};

// The global log, kept in memory for one test.
struct CapturedLog {
  Lines lines;
  logging::Guard guard = start(lines);

  static logging::Guard start(Lines& lines) {
    logging::Options options;
    options.sink = std::make_unique<CaptureSink>(lines);
    return logging::start(std::move(options));
  }
  // Everything logged so far; nothing is logged afterwards.
  std::string finish() {
    guard.release();
    return lines.text;
  }
};

// The watcher running on the fixture's runtime.
std::future<void> watch(state_test::Fixture& fx, agent::ShutdownSignal signal,
                        const runtime::CancellationToken& token) {
  return boost::asio::co_spawn(fx.runtime.executor(),
                               agent::shutdown_watcher(fx.state, std::move(signal), token),
                               boost::asio::use_future);
}

// The watcher must end without a signal and without the update token when the
// listeners could not be installed: the agent then stops right after start.
TEST(ShutdownWatcher, FailedSignalListenerIsLoggedAndStopsAtOnce) {
  CapturedLog log;
  state_test::Fixture fx;
  runtime::CancellationToken token;  // never cancelled
  agent::ShutdownSignal failed(fx.runtime.executor(),
                               std::make_exception_ptr(tavorin::Error("no signal for you")));
  auto done = watch(fx, std::move(failed), token);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the watcher waited for the token";
  done.get();
  EXPECT_FALSE(token.is_cancelled());

  EXPECT_THAT(log.finish(), HasSubstr(" WARN tavorin_agent: shutdown signal listener failed "
                                      "error=no signal for you\n"));
}

TEST(ShutdownWatcher, UpdateTokenEndsTheWaitWithoutAWarning) {
  CapturedLog log;
  state_test::Fixture fx;
  agent::StopWatchdog watchdog("/nonexistent");
  runtime::CancellationToken token;
  auto done = watch(fx, agent::ShutdownSignal(fx.runtime.executor(), watchdog), token);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  token.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();

  EXPECT_EQ(log.finish(), "");
}

// The stop's first step, before the phone session and DNS-SD take their time:
// long work on the agent's pool (a copy into a download folder on another
// disk, a whole file hashed) sees the stop and ends early.
TEST(ShutdownWatcher, LongPoolWorkSeesTheStopAsItBegins) {
  state_test::Fixture fx;
  agent::StopWatchdog watchdog("/nonexistent");
  runtime::CancellationToken token;
  std::promise<void> started;
  auto long_work = [&]() -> boost::asio::awaitable<bool> {
    co_return co_await runtime::run_blocking(runtime::blocking_pool(), [&] {
      started.set_value();
      // Bounded, so that a stop that never asks fails the test instead of hanging it.
      for (int piece = 0; piece < 5000 && !runtime::stop_requested(); ++piece)
        std::this_thread::sleep_for(1ms);
      return runtime::stop_requested();
    });
  };
  auto work = boost::asio::co_spawn(fx.runtime.executor(), long_work(), boost::asio::use_future);
  started.get_future().wait();
  auto done = watch(fx, agent::ShutdownSignal(fx.runtime.executor(), watchdog), token);
  token.cancel();
  ASSERT_EQ(work.wait_for(6s), std::future_status::ready);
  EXPECT_TRUE(work.get());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
}

// The signal reaches the watcher through the watchdog's pipe, not the runtime's
// own signal handling, and the watchdog gives the signal its earlier action back
// when it goes.
TEST(ShutdownWatcher, ASignalEndsTheWaitAndTheWatchdogGivesTheSignalBack) {
  CapturedLog log;
  state_test::Fixture fx;
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    agent::StopWatchdog watchdog("/nonexistent");
    runtime::CancellationToken token;  // never cancelled
    auto done = watch(fx, agent::ShutdownSignal(fx.runtime.executor(), watchdog), token);
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    done.get();
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(log.finish(), "");
}

// DNS-SD is withdrawn after the phone session; a reply that does not come in time
// is logged and the stop goes on, a refused request is passed over.
TEST(ShutdownWatcher, WithdrawsDnsSdAndWaitsBoundedForItsReply) {
  using discovery_test::FakeResponder;
  struct Row {
    FakeResponder::Stop stop;
    bool warned;
  };
  const std::vector<Row> table = {
      {FakeResponder::Stop::reply, false},
      {FakeResponder::Stop::silent, true},
      {FakeResponder::Stop::close_without_reply, true},
      {FakeResponder::Stop::refuse, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(static_cast<int>(row.stop));
    CapturedLog log;
    discovery_test::Fixture fx;  // its responder wait is 150 ms
    agent::StopWatchdog watchdog("/nonexistent");
    auto fake = std::make_shared<FakeResponder>(fx.runtime.executor());
    fake->stop_with(row.stop);
    std::weak_ptr<FakeResponder> dropped = fake;
    runtime::CancellationToken token;
    token.cancel();
    const auto asked = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(
        fx.runtime.executor(),
        agent::shutdown_watcher(fx.state, agent::ShutdownSignal(fx.runtime.executor(), watchdog),
                                token, std::move(fake)),
        boost::asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the stop did not go on";
    done.get();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(dropped.expired()) << "the watcher kept the responder";

    const std::string warning =
        " WARN tavorin_agent: mDNS shutdown did not complete within three seconds\n";
    if (row.warned) {
      EXPECT_THAT(log.finish(), HasSubstr(warning));
      if (row.stop == FakeResponder::Stop::silent) {
        EXPECT_GE(took, fx.state->timing.mdns_shutdown);
      }
    } else {
      EXPECT_EQ(log.finish(), "");
    }
  }
}

// Serving raced against the drain deadline: a failure of serving ends the run at
// once with that failure, even when no update was handed off (no deadline runs).
TEST(ServeUntilDeadline, ServingFailureOrEndOrTheDeadline) {
  using runtime::test::sleep_for;
  state_test::Fixture fx;
  struct Row {
    const char* name;
    std::function<boost::asio::awaitable<void>()> serving;
    bool cancel_token;
    const char* expected;  // "failure", "served" or "forced"
  };
  const std::vector<Row> table = {
      {"failing serving, no hand-off",
       []() -> boost::asio::awaitable<void> {
         co_await sleep_for(10ms);
         throw tavorin::Error("listener broke");
       },
       false, "failure"},
      {"serving ends", []() -> boost::asio::awaitable<void> { co_await sleep_for(10ms); }, false,
       "served"},
      {"drain outlives the deadline",
       []() -> boost::asio::awaitable<void> { co_await sleep_for(1h); }, true, "forced"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    runtime::CancellationToken token;
    if (row.cancel_token) token.cancel();
    auto done = boost::asio::co_spawn(fx.runtime.executor(),
                                      agent::serve_until_deadline(row.serving(), token, 20ms),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    std::string outcome;
    try {
      outcome = done.get() ? "forced" : "served";
    } catch (const tavorin::Error& e) {
      EXPECT_EQ(e.message(), "listener broke");
      outcome = "failure";
    }
    EXPECT_EQ(outcome, row.expected);
  }
}

// The drain after a signal ends what is still open once its limit has passed,
// and says how many it ended; what ends by itself is not counted.
TEST(DrainWithin, ConnectionsStillOpenAtTheLimitAreClosed) {
  using http::test::Client;
  struct Row {
    const char* name;
    int paused;  // downloads that stopped reading after a few bytes
    int idle;    // keep-alive connections between requests
  };
  const std::vector<Row> table = {{"nothing open", 0, 0},
                                  {"idle connections only", 0, 2},
                                  {"two paused downloads beside an idle one", 2, 1}};
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    CapturedLog log;
    http::test::TestServer server([](http::Router& router) {
      router.add("GET", "/endless", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response r;
        r.stream = []() -> boost::asio::awaitable<std::optional<std::string>> {
          co_return std::string(64 * 1024, 'e');
        };
        co_return r;
      });
    });
    server.write_web("a.txt", "alpha");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < row.paused; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send(server.raw("GET", "/endless"));
      EXPECT_EQ(clients.back()->read_bytes(300).size(), 300u);
    }
    for (int i = 0; i < row.idle; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send(server.raw("GET", "/a.txt"));
      EXPECT_EQ(clients.back()->read().body, "alpha");
    }
    const auto start = std::chrono::steady_clock::now();
    server.runtime().run(agent::drain_within(server.server(), 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(server.server().connections(), 0u);
    const std::string lines = log.finish();
    if (row.paused > 0) {
      EXPECT_GE(took, 300ms);
      EXPECT_THAT(lines, testing::EndsWith(
                             " INFO tavorin_agent: HTTP drain deadline passed; connections closed "
                             "connections=" +
                             std::to_string(row.paused) + "\n"));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    } else {
      EXPECT_LT(took, 300ms);
      EXPECT_EQ(lines, "");
    }
  }
}

}  // namespace
