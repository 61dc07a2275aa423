// The engine's loop against a raw peer: the heartbeat, fairness under load,
// the end of a session that is no longer the registered one, and the tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "engine_support.hpp"
#include "runtime/mutex.hpp"
#include "store/async.hpp"

namespace engine_test {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Pings every `every` for `total`, reading (and dropping) what the engine sends.
void ping_for(EngineFixture& f, std::chrono::milliseconds total, std::chrono::milliseconds every) {
  const auto until = Clock::now() + total;
  while (Clock::now() < until) {
    f.send(Control{Control::Ping{}});
    const auto next_ping = Clock::now() + every;
    while (Clock::now() < next_ping)
      f.next(std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - Clock::now()) + 1ms);
  }
}

TEST(EngineHeartbeat, PingingPeerStaysAndSilentPeerGoesAtTheFirstTickAfterTheLimit) {
  {
    EngineFixture f;  // tick 40 ms, silence 400 ms
    f.start();
    ping_for(f, 1500ms, 100ms);
    EXPECT_EQ(f.ended(0ms), "running");
  }
  const auto tick = 40ms;
  const auto silence = 400ms;
  EngineFixture f(fast_timing(tick, silence));
  const auto before = Clock::now();
  f.start();
  EXPECT_EQ(f.ended(), "peer heartbeat timed out");
  const auto lasted = Clock::now() - before;
  EXPECT_GE(lasted, silence);
  EXPECT_LT(lasted, silence + tick + 250ms);
}

// The engine is busy (its flush waits for the gate) while the peer keeps
// talking: what waits in the connection is activity, even when the overdue
// ticks are served first.
TEST(EngineHeartbeat, RecordsQueuedWhileBusyCountAsActivity) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };  // ticks first
  EngineFixture f(fast_timing(40ms, 400ms));
  f.start();
  f.batch();
  auto gate = f.runtime.run(task([&]() -> asio::awaitable<runtime::AsyncMutex::Guard> {
    co_return co_await f.state->gate(kPeer)->lock();
  }));
  ping_for(f, 600ms, 50ms);  // 1.5 limits
  gate.unlock();
  ping_for(f, 300ms, 50ms);
  EXPECT_EQ(f.ended(0ms), "running");
}

TEST(EngineFairness, ThousandChatsAreEachStoredAndAcknowledgedOnceInOrder) {
  EngineFixture f(fast_timing(10ms, 5s));
  f.start();
  constexpr int kChats = 1000;
  std::vector<std::string> acked;
  // Each chat is one synced commit of the store: longer than the runtime's usual limit.
  auto exchanged =
      asio::co_spawn(f.runtime.executor(), task([&]() -> asio::awaitable<void> {
                       auto sender = [&]() -> asio::awaitable<void> {
                         for (int i = 0; i < kChats; ++i) {
                           const Control chat = Control::Chat{message_id(i), "chat", i};
                           co_await f.peer_end->control(chat);
                         }
                       };
                       auto reader = [&]() -> asio::awaitable<void> {
                         while (acked.size() < kChats) {
                           protocol::Frame frame = co_await f.peer_end->recv();
                           if (auto* control = std::get_if<Control>(&frame))
                             if (auto* ack = std::get_if<Control::ChatAck>(control))
                               acked.push_back(ack->id);
                         }
                       };
                       co_await (sender() && reader());
                     }),
                     asio::use_future);
  ASSERT_EQ(exchanged.wait_for(120s), std::future_status::ready);
  exchanged.get();
  ASSERT_EQ(acked.size(), std::size_t{kChats});
  for (int i = 0; i < kChats; ++i) ASSERT_EQ(acked[i], message_id(i)) << i;
  const auto stored = f.state->store.messages(kPeer);
  ASSERT_EQ(stored.size(), std::size_t{kChats});
  for (int i = 0; i < kChats; ++i) EXPECT_EQ(stored[i].id, message_id(i));
  EXPECT_EQ(f.ended(0ms), "running");
}

TEST(EngineFairness, FloodOfPingsDoesNotHoldBackTheTicks) {
  const auto tick = 40ms;
  EngineFixture f(fast_timing(tick, 5s));
  f.start();
  int batches = 0;
  const auto span = 1200ms;
  f.runtime.run(task([&]() -> asio::awaitable<void> {
    const auto until = Clock::now() + span;
    auto flood = [&]() -> asio::awaitable<void> {
      const Control ping = Control::Ping{};
      while (Clock::now() < until) co_await f.peer_end->control(ping);
    };
    auto count = [&]() -> asio::awaitable<void> {
      while (Clock::now() < until) {
        auto frame = co_await runtime::with_timeout(100ms, f.peer_end->recv());
        if (frame && std::holds_alternative<Control>(*frame) &&
            std::holds_alternative<Control::Ping>(std::get<Control>(*frame)))
          ++batches;
      }
    };
    co_await (flood() && count());
  }));
  // Every tick's batch starts with a Ping; allow for a slow machine, not for starvation.
  EXPECT_GE(batches, static_cast<int>(span / tick / 2));
  EXPECT_EQ(f.ended(0ms), "running");
}

// Stores message `n` as the message endpoint does: under the gate, then a wake.
asio::awaitable<void> post(EngineFixture& f, int n) {
  auto gate = co_await f.state->gate(kPeer)->lock();
  co_await store::AsyncStore(f.state->store).insert_message(outgoing(n, MessageStatus::pending));
  f.state->outbox.notify_all();
}

// Messages 0 to `count` - 1 posted one by one while the engine is busy flushing
// the ones before, and the raw peer acknowledging every chat it reads, repeats
// included, as a peer does. The chats it read, in order, once every message
// was among them; nothing when that took longer than `limit`.
std::optional<std::vector<std::string>> burst(EngineFixture& f, int count,
                                              std::chrono::seconds limit) {
  std::vector<std::string> chats;
  auto writer = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) co_await post(f, i);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    std::set<std::string> seen;
    while (seen.size() < static_cast<std::size_t>(count)) {
      protocol::Frame frame = co_await f.peer_end->recv();
      auto* control = std::get_if<Control>(&frame);
      auto* chat = control ? std::get_if<Control::Chat>(control) : nullptr;
      if (!chat) continue;
      chats.push_back(chat->id);
      seen.insert(chat->id);
      const Control ack = Control::ChatAck{chat->id};
      co_await f.peer_end->control(ack);
    }
  };
  auto done =
      asio::co_spawn(f.runtime.executor(), task([&]() -> asio::awaitable<bool> {
                       co_return co_await runtime::with_timeout(limit, writer() && reader());
                     }),
                     asio::use_future);
  if (done.wait_for(limit + 30s) != std::future_status::ready || !done.get()) return std::nullopt;
  return chats;
}

// Messages stored as the message endpoint stores them, one by one under the
// gate with a wake each, while the engine is busy flushing the ones before: a
// wake it did not wait for must still be answered, long before the next tick.
TEST(EngineWake, BurstOfMessagesIsEachSentWithoutWaitingForATick) {
  EngineFixture f(fast_timing(120s, 300s));
  f.start();
  f.batch();  // the first tick's flush; the next one is minutes away
  constexpr int kBurst = 200;
  // Each message is a few synced commits: allow a slow machine, never a tick.
  const auto chats = burst(f, kBurst, 60s);
  ASSERT_TRUE(chats) << "not every message was sent within a minute";
  const std::set<std::string> sent(chats->begin(), chats->end());
  for (int i = 0; i < kBurst; ++i) EXPECT_TRUE(sent.contains(message_id(i))) << i;
  EXPECT_EQ(f.ended(0ms), "running");
}

// Every flush sends each chat not yet acknowledged. Were a wake answered while
// the last flush's chats are on their way, each would go again with every
// message stored after it: the peer would store and acknowledge them over and
// over, and the burst would slow itself down.
TEST(EngineWake, BurstSendsEachChatOnceWhileItsAcknowledgementsFlow) {
  state::Timing timing = fast_timing(120s, 300s);
  timing.ack_wait = 60s;  // only the acknowledgements end a wait
  EngineFixture f(timing);
  f.start();
  f.next_control();  // the first tick's flush: a lone Ping
  constexpr int kBurst = 200;
  const auto chats = burst(f, kBurst, 60s);
  ASSERT_TRUE(chats) << "not every message was sent within a minute";
  std::vector<std::string> once;
  for (int i = 0; i < kBurst; ++i) once.push_back(message_id(i));
  EXPECT_EQ(chats->size(), once.size()) << "chat records for " << kBurst << " messages";
  EXPECT_TRUE(*chats == once) << "each once, in the order stored";
  EXPECT_EQ(f.ended(0ms), "running");
}

// The chats of the next flush, up to `count` of them: fewer when the flush
// holds fewer or none comes.
std::vector<std::string> next_chats(EngineFixture& f, std::size_t count) {
  std::vector<std::string> out;
  auto first = f.next_control();
  if (!first || !std::holds_alternative<Control::Ping>(*first)) return out;
  while (out.size() < count) {
    auto control = f.next_control();
    const auto* chat = control ? std::get_if<Control::Chat>(&*control) : nullptr;
    if (!chat) break;
    out.push_back(chat->id);
  }
  return out;
}

// A wake while a chat of the last flush is unacknowledged waits for its
// acknowledgement, or, when none comes, for the bound, and never for the tick
// (minutes away here). A wake with no chat in flight is answered at once.
TEST(EngineWake, WakeWhileAChatIsInFlightWaitsForItsAcknowledgementOrTheBound) {
  struct Case {
    std::chrono::milliseconds ack_wait;
    bool acknowledge;  // the peer acknowledges chat 0 after message 1 is stored
    std::vector<std::string> next;
  };
  for (const Case& c :
       {Case{60s, true, {message_id(1)}}, Case{200ms, false, {message_id(0), message_id(1)}}}) {
    state::Timing timing = fast_timing(120s, 300s);
    timing.ack_wait = c.ack_wait;
    EngineFixture f(timing);
    f.start();
    f.next_control();
    f.runtime.run(task([&] { return post(f, 0); }));
    EXPECT_EQ(next_chats(f, 1), std::vector<std::string>{message_id(0)});
    f.runtime.run(task([&] { return post(f, 1); }));
    if (c.acknowledge) {
      EXPECT_FALSE(f.next(300ms)) << "flushed while chat 0 was on its way";
      f.send(Control{Control::ChatAck{message_id(0)}});
    }
    EXPECT_EQ(next_chats(f, c.next.size()), c.next);
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

TEST(EngineSession, RevokedOrReplacedSessionEndsAtItsNextFlushWithoutWriting) {
  {
    EngineFixture f(fast_timing(60ms, 5s));
    f.start();
    f.batch();
    f.state->store.insert_message(outgoing(1, MessageStatus::pending));
    f.replace_session();
    EXPECT_EQ(f.ended(), "stale connection");
    EXPECT_EQ(f.state->store.message(message_id(1)).status, MessageStatus::pending);
  }
  EngineFixture f(fast_timing(60ms, 5s));
  f.start();
  f.batch();
  auto revoked = std::async(std::launch::async, [&] { return f.revoke(kPeer); });
  EXPECT_EQ(f.ended(), "device was revoked");
  f.alive.reset();  // the session's teardown, which the revocation waits for
  EXPECT_EQ(revoked.get(), std::nullopt);
}

TEST(EngineTasks, OneCheckPerEngineAndAFailingCheckEndsTheSession) {
  SeamsGuard seams;
  std::atomic<int> spawned{0};
  std::string failure;  // what the next check throws
  network::engine_seams().verify = [&](auto, auto, auto, auto) -> asio::awaitable<void> {
    ++spawned;
    if (failure == "ours") throw tavorin::Error("SHA-256 went wrong");
    if (failure == "foreign") throw std::runtime_error("boom");
    co_return;
  };
  for (int session = 0; session < 2; ++session) {
    EngineFixture f(fast_timing(30ms, 5s));
    Transfer complete = make_transfer(1, Direction::incoming, TransferStatus::transferring);
    complete.offset = complete.size;
    f.put(complete);
    spawned = 0;
    f.start();
    for (int i = 0; i < 4; ++i) f.batch();
    EXPECT_EQ(spawned.load(), 1);
    EXPECT_EQ(f.ended(0ms), "running");
  }
  struct Case {
    std::string failure;
    std::string error;
  };
  for (const Case& c :
       {Case{"ours", "SHA-256 went wrong"}, Case{"foreign", "verification task failed: "}}) {
    EngineFixture f(fast_timing(30ms, 5s));
    Transfer complete = make_transfer(1, Direction::incoming, TransferStatus::paused);
    complete.offset = complete.size;
    f.put(complete);
    failure = c.failure;
    f.start();
    const std::string ended = f.ended();
    EXPECT_TRUE(ended.starts_with(c.error)) << ended;
    if (c.failure == "foreign") {
      EXPECT_NE(ended.find("std::runtime_error: boom"), std::string::npos) << ended;
    }
  }
}

TEST(EngineTasks, DroppedSessionLeavesNoTaskWaitingForTheGate) {
  SeamsGuard seams;
  network::engine_seams().verify = [](std::shared_ptr<state::State> s, std::string peer, auto,
                                      auto) -> asio::awaitable<void> {
    co_await pause(100ms);
    auto gate = co_await s->gate(peer)->lock();
  };
  EngineFixture f(fast_timing(30ms, 5s));
  Transfer complete = make_transfer(1, Direction::incoming, TransferStatus::transferring);
  complete.offset = complete.size;
  f.put(complete);
  f.start();
  f.batch();
  auto gate = f.runtime.run(task([&]() -> asio::awaitable<runtime::AsyncMutex::Guard> {
    co_return co_await f.state->gate(kPeer)->lock();
  }));
  auto mutex = f.state->gate(kPeer);
  for (int i = 0; i < 100 && mutex->waiter_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mutex->waiter_count(), 2u) << "the next flush and the check queue for the gate";
  f.stop();
  for (int i = 0; i < 100 && mutex->waiter_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mutex->waiter_count(), 0u);
}

// A retried upload is offered with retry set on every flush; a failure report
// that crossed the offer must not undo the retry.
TEST(EngineRecords, StaleFailureCannotUndoARetry) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  EngineFixture f(fast_timing(10s, 60s));
  Transfer upload = make_transfer(1, Direction::outgoing, TransferStatus::awaiting_accept);
  f.put(upload);
  write_file(f.spool_file(upload), std::string(upload.size, 'x'));
  f.start();
  struct Step {
    TransferStatus reported;
    TransferStatus stored;
  };
  for (const Step& step : {Step{TransferStatus::failed, TransferStatus::awaiting_accept},
                           Step{TransferStatus::offered, TransferStatus::awaiting_accept},
                           Step{TransferStatus::transferring, TransferStatus::transferring}}) {
    const auto answer =
        f.exchange(Frame{Control{Control::TransferState{upload.id, step.reported, 0}}});
    EXPECT_EQ(answer.notices, 1);
    EXPECT_EQ(f.stored(upload).status, step.stored);
  }
  EXPECT_EQ(f.ended(0ms), "running");
}

}  // namespace
}  // namespace engine_test
