// The change broadcast, watch channels, the outbox signal, cancellation tokens and
// bounded channels, on a multi-threaded io_context.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastEvent::Kind;
using test::Runtime;
using test::sleep_for;

TEST(Broadcast, LaggingReceiverLearnsItLaggedThenGetsTheRetainedNotices) {
  Broadcast events(64);
  auto rx = events.subscribe();
  for (int i = 0; i < 70; ++i) EXPECT_TRUE(events.send());
  Runtime rt;
  rt.run(test::task([&]() -> asio::awaitable<void> {
    auto first = co_await rx.recv();
    EXPECT_EQ(first.kind, Kind::lagged);
    EXPECT_EQ(first.missed, 6u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ((co_await rx.recv()).kind, Kind::notice) << i;
  }));
  EXPECT_EQ(rx.try_recv().kind, Kind::empty);
  // Exactly at capacity nothing is lost.
  for (int i = 0; i < 64; ++i) events.send();
  int notices = 0;
  while (rx.try_recv().kind == Kind::notice) ++notices;
  EXPECT_EQ(notices, 64);
}

TEST(Broadcast, ReceiversSeeOnlyLaterNoticesAndSendNeverNeedsOne) {
  Broadcast events;
  EXPECT_FALSE(events.send());  // nobody listens: ignored
  auto early = events.subscribe();
  EXPECT_TRUE(events.send());
  auto late = events.subscribe();
  EXPECT_EQ(late.try_recv().kind, Kind::empty);
  EXPECT_EQ(early.try_recv().kind, Kind::notice);
  EXPECT_EQ(events.receiver_count(), 2u);
  { auto gone = std::move(late); }
  EXPECT_EQ(events.receiver_count(), 1u);
}

TEST(Broadcast, WaitingReceiversWakeOnSendAndSeeClosedAfterDraining) {
  Runtime rt;
  auto events = std::make_unique<Broadcast>();
  std::vector<Broadcast::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(events->subscribe());
  std::atomic<int> woken{0};
  for (auto& rx : receivers)
    spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
            auto e = co_await rx.recv();
            if (e.kind == Kind::notice) ++woken;
          }),
          nullptr);
  rt.run(sleep_for(2ms));
  events->send();
  rt.run(test::task([&]() -> asio::awaitable<void> {
    while (woken.load() < 3) co_await sleep_for(1ms);
  }));
  events->send();
  events.reset();  // the sender goes away
  auto& rx = receivers.front();
  EXPECT_EQ(rt.run(rx.recv()).kind, Kind::notice);
  EXPECT_EQ(rt.run(rx.recv()).kind, Kind::closed);
  EXPECT_EQ(rt.run(rx.recv()).kind, Kind::closed);
}

TEST(Broadcast, ConcurrentSendersNeverLeaveAReceiverAsleep) {
  // Senders on several threads, receivers waiting on others: every notice is either
  // received or counted as missed, and every receiver ends with "closed".
  Runtime rt(6);
  auto events = std::make_unique<Broadcast>(8);
  constexpr int kSenders = 4, kEach = 300;
  std::vector<std::future<std::uint64_t>> counts;
  std::vector<Broadcast::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(events->subscribe());
  auto count = [](Broadcast::Receiver& rx) -> asio::awaitable<std::uint64_t> {
    std::uint64_t seen = 0;
    for (;;) {
      auto e = co_await rx.recv();
      if (e.kind == Kind::closed) co_return seen;
      seen += e.kind == Kind::lagged ? e.missed : 1;
    }
  };
  for (auto& rx : receivers) counts.push_back(asio::co_spawn(rt.io(), count(rx), asio::use_future));
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        events->send();
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  for (auto& t : senders) t.join();
  events.reset();
  for (auto& c : counts) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c.get(), static_cast<std::uint64_t>(kSenders * kEach));
  }
}

TEST(Watch, SendWakesAndDroppedSenderCountsAsAChange) {
  Runtime rt;
  auto [close_tx, close_rx] = make_watch(false);
  auto session = [](WatchReceiver<bool> rx) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    while (co_await rx.changed()) seen.push_back(rx.value());
    co_return seen;
  };
  auto ended = asio::co_spawn(rt.io(), session(close_rx), asio::use_future);
  rt.run(sleep_for(2ms));
  EXPECT_TRUE(close_tx.send(true));
  rt.run(sleep_for(2ms));
  {
    auto dropped = std::move(close_tx);  // the Active entry is removed
  }
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), std::vector<bool>{true});
  EXPECT_TRUE(close_rx.sender_gone());
  EXPECT_TRUE(close_rx.value());  // the last value stays readable
}

TEST(Watch, WaitingForAliveEndsOnTheValueOrOnTheSendersEnd) {
  Runtime rt;
  {
    // Teardown sets true and drops the sender straight away: the waiter sees true.
    auto [alive_tx, alive_rx] = make_watch(false);
    auto wait =
        asio::co_spawn(rt.io(), alive_rx.wait_for([](bool v) { return v; }), asio::use_future);
    rt.run(sleep_for(2ms));
    alive_tx.send(true);
    { auto gone = std::move(alive_tx); }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(wait.get());
  }
  {
    // A failed teardown drops the sender without setting it: the wait ends too.
    auto [alive_tx, alive_rx] = make_watch(false);
    auto wait =
        asio::co_spawn(rt.io(), alive_rx.wait_for([](bool v) { return v; }), asio::use_future);
    rt.run(sleep_for(2ms));
    { auto gone = std::move(alive_tx); }
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(wait.get());
  }
  {
    // Already true: no wait at all; and no receiver left is not an error for the sender.
    auto [tx, rx] = make_watch(true);
    EXPECT_TRUE(rt.run(rx.wait_for([](bool v) { return v; })));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(false));
  }
}

// A predicate judges the value outside the watch's lock: one that reads the
// watch it waits on (its value, whether its sender is gone, its receivers)
// would otherwise take that lock a second time on its own thread.
TEST(Watch, APredicateMayReadTheWatchItWaitsOn) {
  struct Watched {
    explicit Watched(bool initial) {
      auto [tx, rx] = make_watch(initial);
      sender.emplace(std::move(tx));
      receiver.emplace(std::move(rx));
    }
    std::optional<WatchSender<bool>> sender;
    std::optional<WatchReceiver<bool>> receiver;
  };
  enum class Then { nothing, send_true, drop_sender };
  struct Row {
    const char* what;
    bool initial;
    std::function<bool(Watched&, bool)> pred;
    Then then;
    bool expected;
  };
  const std::vector<Row> table = {
      {"reads the value again, already true", true,
       [](Watched& w, bool v) { return v && w.receiver->value(); }, Then::nothing, true},
      {"reads the value again, true later", false,
       [](Watched& w, bool v) { return v && w.receiver->value(); }, Then::send_true, true},
      {"counts the receivers, true later", false,
       [](Watched& w, bool v) { return v && w.sender->receiver_count() == 1; }, Then::send_true,
       true},
      {"asks whether the sender is gone, as it goes", false,
       [](Watched& w, bool v) { return v || w.receiver->sender_gone(); }, Then::drop_sender, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    test::Wedgeable rt;
    Watched& watched = rt.keep(std::make_shared<Watched>(row.initial));
    auto waited =
        asio::co_spawn(rt.io(), watched.receiver->wait_for([&watched, pred = row.pred](bool v) {
          return pred(watched, v);
        }),
                       asio::use_future);
    // From the context's threads too: a wedged one is left behind with them.
    asio::post(rt.io(), [&watched, then = row.then] {
      if (then == Then::send_true) watched.sender->send(true);
      if (then == Then::drop_sender) watched.sender.reset();
    });
    ASSERT_TRUE(rt.ready_within(waited, 5s)) << "the wait never ended: its thread is wedged";
    EXPECT_EQ(waited.get(), row.expected);
  }
}

TEST(Notify, WakesCurrentWaitersOnlyAndStoresNothing) {
  Runtime rt;
  Notify outbox;
  // Nobody waiting: the wake-up is not kept for the next waiter.
  outbox.notify_all();
  EXPECT_FALSE(rt.run(with_timeout(10ms, outbox.wait())));
  // Everyone waiting at the moment wakes.
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i)
    spawn(rt.executor(), test::task([&]() -> asio::awaitable<void> {
            co_await outbox.wait();
            ++woken;
          }),
          nullptr);
  rt.run(sleep_for(5ms));
  outbox.notify_all();
  rt.run(test::task([&]() -> asio::awaitable<void> {
    while (woken.load() < 4) co_await sleep_for(1ms);
  }));
  // A task that registered before doing its work does not miss a wake-up in between.
  auto ticket = outbox.listen();
  outbox.notify_all();
  EXPECT_TRUE(rt.run(with_timeout(1s, outbox.wait(ticket))));
}

TEST(CancellationToken, StickyAndSharedByCopies) {
  Runtime rt;
  CancellationToken token;
  auto copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  auto waiting = asio::co_spawn(rt.io(), copy.cancelled(), asio::use_future);
  EXPECT_FALSE(rt.run(with_timeout(5ms, token.cancelled())));
  token.cancel();
  token.cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(rt.run(with_timeout(1s, CancellationToken(copy).cancelled())));
  EXPECT_FALSE(CancellationToken().is_cancelled());
}

TEST(Channel, NonWaitingSendReportsFullAndClosed) {
  auto [tx, rx] = make_channel<bool>(2);
  auto second = tx;
  EXPECT_EQ(tx.try_send(false), TrySend::sent);
  EXPECT_EQ(second.try_send(true), TrySend::sent);
  EXPECT_EQ(tx.try_send(false), TrySend::full);
  EXPECT_EQ(rx.try_recv(), std::optional<bool>(false));
  EXPECT_EQ(tx.try_send(false), TrySend::sent);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(false), TrySend::closed);
  EXPECT_TRUE(second.is_closed());
}

TEST(Channel, ReceiverDrainsThenSeesClosedWhenAllSendersAreGone) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>(4);
  auto other = tx;
  tx.try_send(1);
  other.try_send(2);
  auto received = asio::co_spawn(rt.io(), test::task([&]() -> asio::awaitable<std::vector<int>> {
                                   std::vector<int> got;
                                   while (auto item = co_await rx.recv()) got.push_back(*item);
                                   co_return got;
                                 }),
                                 asio::use_future);
  rt.run(sleep_for(2ms));
  EXPECT_EQ(other.try_send(3), TrySend::sent);
  { auto a = std::move(tx); }
  rt.run(sleep_for(2ms));
  { auto b = std::move(other); }
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(received.get(), (std::vector<int>{1, 2, 3}));
}

TEST(Channel, WaitingSendResumesWhenThereIsRoomOrTheReceiverIsGone) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(rt.run(tx.send(1)));
  auto blocked = asio::co_spawn(rt.io(), tx.send(2), asio::use_future);
  EXPECT_EQ(blocked.wait_for(5ms), std::future_status::timeout);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  auto refused = asio::co_spawn(rt.io(), tx.send(3), asio::use_future);
  rt.run(sleep_for(2ms));
  rx.close_senders();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(2));  // what was buffered stays
}

// A pairing ends its decision channel while the sender still sits in the attempt
// kept in the shared state: the receiver must not wait for that sender to go.
TEST(Channel, CloseSendersEndsReceivesWhileASenderLives) {
  Runtime rt;
  auto [decision, rx] = make_channel<bool>(2);
  EXPECT_EQ(decision.try_send(true), TrySend::sent);
  // A receive already waiting on another channel ends when its receiver closes it.
  auto [idle_tx, idle_rx] = make_channel<bool>(2);
  auto pending = asio::co_spawn(rt.io(), idle_rx.recv(), asio::use_future);
  EXPECT_EQ(pending.wait_for(5ms), std::future_status::timeout);
  idle_rx.close_senders();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_TRUE(idle_rx.is_closed());

  rx.close_senders();
  EXPECT_FALSE(rx.is_closed());  // the buffered decision is still there
  EXPECT_EQ(decision.try_send(false), TrySend::closed);
  EXPECT_EQ(rt.run(with_timeout(1s, rx.recv())), std::optional<std::optional<bool>>(true));
  EXPECT_EQ(rt.run(with_timeout(1s, rx.recv())),
            std::optional<std::optional<bool>>(std::optional<bool>()));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_TRUE(decision.is_closed());
}

// A reader feeding a channel while the consumer receives under very short time-outs:
// every item arrives exactly once and in order. Through with_timeout anywhere, and
// through Asio's || on a strand (the receive takes nothing once it is cancelled).
class ChannelRacedReceive : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelRacedReceive, LosesNothing) {
  const bool asio_or = GetParam();
  Runtime rt(6);
  auto [tx, rx] = make_channel<int>(32);
  constexpr int kItems = 2000;
  spawn(rt.executor(), test::task([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          // Paced, so that the consumer often waits on an empty channel when its
          // time-out and the next item arrive together.
          asio::steady_timer pace(co_await asio::this_coro::executor);
          for (int i = 0; i < kItems; ++i) {
            co_await tx.send(i);
            pace.expires_after(std::chrono::microseconds(i % 7 * 5));
            co_await pace.async_wait(asio::use_awaitable);
          }
        }),
        nullptr);
  // Nothing: timed out; an empty item: closed.
  auto receive =
      [&](std::chrono::microseconds limit) -> asio::awaitable<std::optional<std::optional<int>>> {
    if (!asio_or) co_return co_await with_timeout(limit, rx.recv());
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (rx.recv() || sleep_for(limit));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  };
  auto consumer = [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    for (;;) {
      auto r = co_await receive(std::chrono::microseconds(items.size() % 50));
      if (!r) continue;
      if (!*r) break;
      items.push_back(**r);
    }
    co_return items;
  };
  auto got = rt.run(asio::make_strand(rt.executor()), consumer());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

INSTANTIATE_TEST_SUITE_P(Race, ChannelRacedReceive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsioOr" : "WithTimeout"; });

}  // namespace
}  // namespace runtime
