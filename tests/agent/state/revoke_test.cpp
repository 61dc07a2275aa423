/*
 * These tests check that revoking a device through `TransferFixture::revoke` closes its live
 * session, clears its grants and marks it revoked both in memory and in its trust record, which
 * gets a higher epoch. Revoking also declines that device's pairing attempts, cancels its
 * transfers, removes spool files, and sends one notice but no wake. `start_session` puts an
 * `Active` entry in the state and runs `fake_session`, which waits on the entry's close watch and
 * then tears down under the device's gate. `authorized_error` then checks that a device returning
 * after revocation is refused. Failing cases show which effects remain when revoke stops early.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/state/state.hpp"
#include "transfers.hpp"

namespace {

namespace asio = boost::asio;
using namespace state_test;
using namespace std::chrono_literals;
using runtime::test::sleep_for;

// Atomics, because the session coroutine runs on the runtime's threads while the test thread reads
// these flags.
struct SessionLog {
  std::atomic<bool> saw_close = false;
  std::atomic<bool> torn_down = false;
  std::atomic<bool> close_sender_gone = false;
};

// What a peer session does with its ends of the entry: it ends when told to
// close, tears down under the device's gate (slowly here), then publishes true on
// `alive` - or, with `publish_alive` false, just drops that sender as a session
// that dies would.
asio::awaitable<void> fake_session(state::State& s, std::string id,
                                   runtime::WatchReceiver<bool> close,
                                   runtime::WatchSender<bool> alive, SessionLog& log,
                                   bool publish_alive) {
  // Records whether the wait ended on a true close value.
  log.saw_close = co_await close.wait_for([](bool c) { return c; });
  {
    // Teardown takes the device's gate, so a revoke holding that gate while waiting for teardown
    // would never return.
    auto gate = co_await s.gate(id)->lock();
    // Slowing the teardown means a revoke that returned before the teardown finished would leave
    // `torn_down` false.
    co_await sleep_for(50ms);
    // Read after the sleep, so by then revoke must have dropped the close sender of the entry it
    // removed.
    log.close_sender_gone = close.sender_gone();
    log.torn_down = true;
  }
  // With `publish_alive` false, `alive` is destroyed without sending anything, and revoke must
  // still finish its wait.
  if (publish_alive) alive.send(true);
}

// The entry is keyed by `id`, and the future lets the test wait until the session coroutine has
// ended.
std::future<void> start_session(TransferFixture& f, const std::string& id, SessionLog& log,
                                bool publish_alive = true) {
  auto [close_tx, close_rx] = runtime::make_watch(false);
  auto [alive_tx, alive_rx] = runtime::make_watch(false);
  f.state->active.with_lock([&](auto& map) {
    map.insert_or_assign(
        id, state::Active{std::string(64, '1'), std::move(close_tx), std::move(alive_rx), false});
  });
  return asio::co_spawn(
      f.runtime.io(),
      fake_session(*f.state, id, std::move(close_rx), std::move(alive_tx), log, publish_alive),
      asio::use_future);
}

// Returns the refusal text, or "authorized" when the call raised no error.
std::string authorized_error(TransferFixture& f, const std::string& id) {
  return f
      .run([&]() -> asio::awaitable<void> {
        co_await f.state->authorized(id, std::string(64, '1'));
      })
      .value_or("authorized");
}

TEST(Revoke, WaitsForTheLiveSessionsTeardownThenRefusesIt) {
  for (bool publish_alive : {true, false}) {
    SCOPED_TRACE(publish_alive ? "session publishes alive" : "session drops its alive sender");
    TransferFixture f;
    f.pair(kPeer);
    // A grant is planted so the test can check that revoke clears it.
    f.state->grants.with_lock([](auto& map) {
      map.insert_or_assign(kPeer, state::PairGrant{"attempt", 1});
    });
    SessionLog log;
    auto session = start_session(f, kPeer, log, publish_alive);

    Signals signals;
    // `std::nullopt` means the revoke succeeded.
    EXPECT_EQ(f.revoke(kPeer, &signals), std::nullopt);
    // The teardown took the gate, so the gate was free during the wait; and it had
    // finished before revoke returned.
    EXPECT_TRUE(log.torn_down);
    EXPECT_TRUE(log.saw_close);
    EXPECT_TRUE(log.close_sender_gone) << "the removed entry's close sender must be dropped";
    ASSERT_EQ(session.wait_for(5s), std::future_status::ready);

    EXPECT_TRUE(f.state->active.with_read([](const auto& m) { return m.empty(); }));
    EXPECT_TRUE(f.state->grants.snapshot().empty());
    EXPECT_TRUE(f.state->revoked.snapshot().contains(kPeer));
    auto trust = f.state->store.trust(kPeer);
    ASSERT_TRUE(trust);
    EXPECT_TRUE(trust->revoked);
    EXPECT_EQ(trust->epoch, 2u);
    EXPECT_EQ(signals.notices, 1);
    EXPECT_EQ(signals.wakes, 0u) << "revocation never wakes the outbox";

    // The same device coming back at once is refused by the run's own record.
    EXPECT_EQ(authorized_error(f, kPeer), "device was revoked");
  }
}

TEST(Revoke, TwiceRaisesTheEpochTwiceAndFindsNothingLeft) {
  TransferFixture f;
  f.pair(kPeer);
  auto part = make_transfer(1, Direction::incoming, TransferStatus::transferring);
  f.put(part);
  write_file(f.spool_file(part), "partial");

  Signals first, second;
  EXPECT_EQ(f.revoke(kPeer, &first), std::nullopt);
  EXPECT_FALSE(fs::exists(f.spool_file(part)));
  // The second revoke finds no live session and no spool left, yet it still succeeds and still
  // sends one notice.
  EXPECT_EQ(f.revoke(kPeer, &second), std::nullopt);
  auto trust = f.state->store.trust(kPeer);
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->revoked);
  EXPECT_EQ(trust->epoch, 3u);
  EXPECT_EQ(first.notices, 1);
  EXPECT_EQ(second.notices, 1);
  EXPECT_EQ(f.stored(part).status, TransferStatus::cancelled);
  // The cancelled transfer's error reads "device revoked", unlike the "device was revoked" refusal
  // from `authorized`.
  EXPECT_EQ(f.stored(part).error, "device revoked");
}

// Without `pair` there is no trust record. Revoke reports "device is not paired" after the
// in-memory steps: the device is revoked, the grant is gone and the session is closed. The attempt
// is not declined, the cancelled transfer's spool file stays, and no notice is sent.
TEST(Revoke, WithoutTrustRecordKeepsTheInMemoryChangesAndFails) {
  TransferFixture f;
  f.state->grants.with_lock([](auto& map) {
    map.insert_or_assign(kPeer, state::PairGrant{"attempt", 1});
  });
  // A capacity of 2 leaves room for a reply that this test expects never to come.
  auto [decision, pairing_end] = runtime::make_channel<bool>(2);
  f.state->pairings.with_lock([&](auto& map) {
    map.insert_or_assign(
        "attempt", state::PairAttempt{{"attempt", kPeer, "Peer", "0123456789", false, false, 1},
                                      std::move(decision)});
  });
  // A transfer row can outlive its peer's trust record; its file is not touched.
  auto old = make_transfer(1, Direction::outgoing, TransferStatus::cancelled);
  f.put(old);
  write_file(f.spool_file(old), "left");
  SessionLog log;
  auto session = start_session(f, kPeer, log);

  Signals signals;
  EXPECT_EQ(f.revoke(kPeer, &signals), "device is not paired");
  EXPECT_TRUE(f.state->revoked.snapshot().contains(kPeer));
  EXPECT_TRUE(f.state->grants.snapshot().empty());
  EXPECT_TRUE(f.state->active.with_read([](const auto& m) { return m.empty(); }));
  ASSERT_EQ(session.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(log.saw_close);
  EXPECT_EQ(signals.notices, 0);
  EXPECT_EQ(pairing_end.try_recv(), std::nullopt) << "no pairing attempt is declined";
  EXPECT_TRUE(fs::exists(f.spool_file(old)));
  EXPECT_FALSE(f.state->store.trust(kPeer));
  EXPECT_EQ(authorized_error(f, kPeer), "device was revoked");
}

TEST(Revoke, AnswersFalseToThatDevicesPairingAttemptsOnly) {
  TransferFixture f;
  f.pair(kPeer);
  auto [mine, mine_end] = runtime::make_channel<bool>(2);
  auto [full, full_end] = runtime::make_channel<bool>(2);
  auto [gone, gone_end] = runtime::make_channel<bool>(2);
  auto [other, other_end] = runtime::make_channel<bool>(2);
  // Two sends fill this channel, so a third send has no room.
  full.try_send(true);
  full.try_send(true);
  { auto dropped = std::move(gone_end); }
  auto attempt = [](std::string id, const std::string& peer, runtime::Sender<bool> decision) {
    return state::PairAttempt{{id, peer, "Peer", "0123456789", false, false, 1},
                              std::move(decision)};
  };
  f.state->pairings.with_lock([&](auto& map) {
    map.insert_or_assign("a-mine", attempt("a-mine", kPeer, std::move(mine)));
    map.insert_or_assign("b-full", attempt("b-full", kPeer, std::move(full)));
    map.insert_or_assign("c-gone", attempt("c-gone", kPeer, std::move(gone)));
    map.insert_or_assign("d-other", attempt("d-other", kOtherPeer, std::move(other)));
  });

  EXPECT_EQ(f.revoke(kPeer), std::nullopt);
  EXPECT_EQ(mine_end.try_recv(), std::optional<bool>(false));
  EXPECT_EQ(mine_end.try_recv(), std::nullopt);
  EXPECT_EQ(full_end.try_recv(), std::optional<bool>(true));  // a full channel is passed over
  EXPECT_EQ(full_end.try_recv(), std::optional<bool>(true));
  EXPECT_EQ(full_end.try_recv(), std::nullopt);
  EXPECT_EQ(other_end.try_recv(), std::nullopt) << "another device's attempt is left alone";
  // The pairing removes its own entry when it ends.
  EXPECT_EQ(f.state->pairings.snapshot().size(), 4u);
}

TEST(Revoke, RemovesTheSpoolFilesOfEveryCancelledTransferOfTheDevice) {
  TransferFixture f;
  f.pair(kPeer);
  f.pair(kOtherPeer);
  auto incoming = make_transfer(1, Direction::incoming, TransferStatus::transferring);
  auto outgoing = make_transfer(2, Direction::outgoing, TransferStatus::awaiting_accept);
  auto earlier = make_transfer(3, Direction::outgoing, TransferStatus::cancelled);
  // A completed transfer of 9 bytes whose published copy must survive the revoke.
  auto completed = make_transfer(4, Direction::incoming, TransferStatus::completed, 9);
  auto failed = make_transfer(5, Direction::outgoing, TransferStatus::failed);
  auto others = make_transfer(6, Direction::incoming, TransferStatus::cancelled, 100, kOtherPeer);
  for (const auto* t : {&incoming, &outgoing, &earlier, &failed, &others}) {
    f.put(*t);
    // Each spool file holds `size` bytes, so removal is visible as the file's absence.
    write_file(f.spool_file(*t), std::string(t->size, 'x'));
  }
  f.put(completed);
  const auto published = f.downloads() / (completed.id + "-report.pdf");
  write_file(published, "published");

  EXPECT_EQ(f.revoke(kPeer), std::nullopt);
  EXPECT_FALSE(fs::exists(f.spool_file(incoming)));
  EXPECT_FALSE(fs::exists(f.spool_file(outgoing)));
  EXPECT_FALSE(fs::exists(f.spool_file(earlier))) << "cancelled before this revocation";
  EXPECT_TRUE(fs::exists(f.spool_file(failed))) << "a failed transfer keeps its snapshot";
  EXPECT_TRUE(fs::exists(f.spool_file(others)));
  EXPECT_EQ(read_file(published), "published");
  EXPECT_EQ(f.stored(incoming).status, TransferStatus::cancelled);
  EXPECT_EQ(f.stored(outgoing).status, TransferStatus::cancelled);
  EXPECT_EQ(f.stored(completed).status, TransferStatus::completed);
  EXPECT_EQ(f.stored(failed).status, TransferStatus::failed);
}

// The directory makes removal of the first spool file fail, so revoke returns an error and sends
// no notice. `later` is already cancelled but keeps its file, so the records are cancelled before
// any file is removed, and removal stops at the first failure.
TEST(Revoke, AFailedRemovalStopsWithoutNoticeAndTheDeviceStaysRevoked) {
  TransferFixture f;
  f.pair(kPeer);
  auto blocked = make_transfer(1, Direction::incoming, TransferStatus::paused);
  auto later = make_transfer(2, Direction::incoming, TransferStatus::paused);
  f.put(blocked);
  f.put(later);
  // A folder in the place of the partial file cannot be removed as a file.
  fs::create_directory(f.spool_file(blocked));
  write_file(f.spool_file(later), "later");

  Signals signals;
  auto error = f.revoke(kPeer, &signals);
  ASSERT_TRUE(error);
  EXPECT_EQ(signals.notices, 0);
  EXPECT_TRUE(fs::is_directory(f.spool_file(blocked)));
  EXPECT_TRUE(fs::exists(f.spool_file(later))) << "later transfers are not visited";
  EXPECT_TRUE(f.state->store.trust(kPeer)->revoked);
  EXPECT_EQ(f.stored(later).status, TransferStatus::cancelled);
}

}  // namespace
