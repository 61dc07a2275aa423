// Waits that take something when they are chosen (an item, room in a channel, a
// notice, a value), cancelled in the very instant a waker chooses them: on one
// thread, so that instant is reproduced exactly every time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

namespace asio = boost::asio;
using Kind = BroadcastEvent::Kind;

// One wait parked under `||`, the waker that chooses it, and what must still be
// there for the next wait once the other branch has won.
struct Case {
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> wake;
  std::function<void(asio::io_context&)> left_for_next;
};

struct Row {
  const char* name;
  std::function<Case()> make;
};

// Runs `check` as a task on `io` and runs `io` until it is done.
void run_check(asio::io_context& io, std::function<asio::awaitable<void>()> check) {
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await check(); },
      [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
  auto r = co_await (std::move(op) || limit.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

std::vector<Row> rows() {
  return {
      {"channel send chosen by a receive that made room",
       [] {
         auto [tx, rx] = make_channel<int>(1);
         auto s =
             std::make_shared<std::pair<Sender<int>, Receiver<int>>>(std::move(tx), std::move(rx));
         s->first.try_send(1);
         return Case{[s]() -> asio::awaitable<void> { co_await s->first.send(2); },
                     [s] { EXPECT_EQ(s->second.try_recv(), std::optional<int>(1)); },
                     [s](asio::io_context&) {
                       // Not sent: the room is still free and the 2 never arrives.
                       EXPECT_EQ(s->second.try_recv(), std::nullopt);
                       EXPECT_EQ(s->first.try_send(3), TrySend::sent);
                       EXPECT_EQ(s->second.try_recv(), std::optional<int>(3));
                     }};
       }},
      {"channel receive chosen by a send",
       [] {
         auto [tx, rx] = make_channel<int>(1);
         auto s =
             std::make_shared<std::pair<Sender<int>, Receiver<int>>>(std::move(tx), std::move(rx));
         return Case{
             [s]() -> asio::awaitable<void> { co_await s->second.recv(); },
             [s] { EXPECT_EQ(s->first.try_send(7), TrySend::sent); },
             [s](asio::io_context&) { EXPECT_EQ(s->second.try_recv(), std::optional<int>(7)); }};
       }},
      {"broadcast receive chosen by a notice",
       [] {
         auto events = std::make_shared<Broadcast>(4);
         auto rx = std::make_shared<Broadcast::Receiver>(events->subscribe());
         return Case{[rx]() -> asio::awaitable<void> { co_await rx->recv(); },
                     [events] { EXPECT_TRUE(events->send()); },
                     [rx](asio::io_context&) {
                       EXPECT_EQ(rx->try_recv().kind, Kind::notice);
                       EXPECT_EQ(rx->try_recv().kind, Kind::empty);
                     }};
       }},
      {"watch change chosen by a new value",
       [] {
         auto [tx, rx] = make_watch(false);
         auto s = std::make_shared<std::pair<WatchSender<bool>, WatchReceiver<bool>>>(
             std::move(tx), std::move(rx));
         return Case{[s]() -> asio::awaitable<void> { co_await s->second.changed(); },
                     [s] { s->first.send(true); },
                     [s](asio::io_context& io) {
                       // The next wait sees the close at once instead of waiting for another.
                       run_check(io, [s]() -> asio::awaitable<void> {
                         EXPECT_EQ(co_await within(s->second.changed()), std::optional<bool>(true));
                       });
                     }};
       }},
      {"watch predicate chosen by a matching value",
       [] {
         auto [tx, rx] = make_watch(false);
         auto s = std::make_shared<std::pair<WatchSender<bool>, WatchReceiver<bool>>>(
             std::move(tx), std::move(rx));
         return Case{[s]() -> asio::awaitable<void> {
                       co_await s->second.wait_for([](bool v) { return v; });
                     },
                     [s] { s->first.send(true); },
                     [s](asio::io_context& io) {
                       run_check(io, [s]() -> asio::awaitable<void> {
                         EXPECT_EQ(co_await within(s->second.changed()), std::optional<bool>(true));
                       });
                     }};
       }},
  };
}

TEST(TakingWait, CancelledInTheInstantItIsChosenTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    Case c = row.make();
    // The other branch: completes (without error) when `gate` is cancelled.
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    auto other = [&]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { winner = (co_await (c.wait() || other())).index(); },
        asio::detached);
    io.poll();  // both branches park
    ASSERT_FALSE(winner);
    // One handler: the other branch finishes, and the waker chooses the parked wait.
    gate.cancel();
    c.wake();
    io.restart();
    io.run();
    ASSERT_EQ(winner, std::optional<std::size_t>(1));
    c.left_for_next(io);
  }
}

}  // namespace
}  // namespace runtime
