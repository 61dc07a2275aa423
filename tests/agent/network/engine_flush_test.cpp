// The flush as a raw peer sees it: what the first batch of a session holds, in
// which order, and what the flush changes in the store on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "protocol/json.hpp"

namespace engine_test {
namespace {

using protocol::TransferFailureKind;

struct FlushRow {
  Direction direction;
  TransferStatus status;
  std::optional<TransferFailureKind> kind = std::nullopt;
  bool snapshot = true;  // outgoing: a usable snapshot in the spool
  uint64_t size = 100;
  uint64_t offset = 0;
  std::string peer = kPeer;
};

// Every row of the flush table, from one store: the batch comes without a tick,
// in the table's order, and so does the next one.
TEST(EngineFlush, FirstBatchFollowsTheTableInRowOrder) {
  SeamsGuard seams;
  std::atomic<int> spawned{0};
  network::engine_seams().verify = [&](auto, auto, auto, auto) -> asio::awaitable<void> {
    ++spawned;
    co_return;
  };
  // A tick long enough that half of it tells a flush that waited for one from
  // a slow start on a loaded machine.
  constexpr auto kTick = 2s;
  EngineFixture f(fast_timing(kTick, 5 * kTick));
  auto receiver = f.state->events.subscribe();

  const Message pending = outgoing(1, MessageStatus::pending);
  const Message sending = outgoing(2, MessageStatus::sending);
  Message undated = outgoing(3, MessageStatus::pending);
  undated.created_at = 8'640'000'000'000'001;
  f.state->store.insert_message(pending);
  f.state->store.insert_message(outgoing(4, MessageStatus::sent));
  f.state->store.insert_message(undated);
  f.state->store.insert_message(outgoing(5, MessageStatus::failed));
  f.state->store.insert_message(
      Message{message_id(6), kPeer, Direction::incoming, "hi", 1, MessageStatus::sent});
  f.state->store.insert_message(outgoing(7, MessageStatus::pending, kOtherPeer));
  f.state->store.insert_message(sending);

  const std::vector<FlushRow> rows = {
      {Direction::outgoing, TransferStatus::cancelled},
      {Direction::incoming, TransferStatus::cancelled},
      {Direction::outgoing, TransferStatus::failed, TransferFailureKind::source_unavailable},
      {Direction::outgoing, TransferStatus::failed},
      {Direction::outgoing, TransferStatus::completed},
      {Direction::outgoing, TransferStatus::rejected},
      {Direction::outgoing, TransferStatus::offered},
      {Direction::outgoing, TransferStatus::awaiting_accept},
      {Direction::outgoing, TransferStatus::transferring},
      {Direction::outgoing, TransferStatus::paused},
      {Direction::outgoing, TransferStatus::offered, std::nullopt, false},  // snapshot gone
      {Direction::incoming, TransferStatus::offered},
      {Direction::incoming, TransferStatus::transferring, std::nullopt, true, 100, 0},
      {Direction::incoming, TransferStatus::paused, std::nullopt, true, 100, 0},
      {Direction::incoming, TransferStatus::awaiting_accept},
      {Direction::incoming, TransferStatus::completed, std::nullopt, true, 100, 100},
      {Direction::incoming, TransferStatus::rejected},
      {Direction::incoming, TransferStatus::failed},
      {Direction::incoming, TransferStatus::transferring, std::nullopt, true, 2000,
       0},  // over 1024
      {Direction::outgoing, TransferStatus::offered, std::nullopt, true, 100, 0, kOtherPeer},
      {Direction::incoming, TransferStatus::paused, std::nullopt, true, 100, 100},  // to verify
  };
  std::vector<Transfer> transfers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    Transfer t =
        make_transfer(static_cast<int>(i + 1), row.direction, row.status, row.size, row.peer);
    t.failure_kind = row.kind;
    t.offset = row.offset;
    f.put(t);
    if (row.direction == Direction::outgoing && row.snapshot)
      write_file(f.spool_file(t), std::string(row.size, 'x'));
    transfers.push_back(t);
  }
  auto offer = [&](int i, bool retry) {
    const Transfer& t = transfers[i];
    return Control{Control::Offer{t.id, t.name, t.size, t.sha256, t.created_at, retry}};
  };
  auto report = [&](int i, TransferStatus status, uint64_t offset) {
    return Control{Control::TransferState{transfers[i].id, status, offset}};
  };
  auto cancel = [&](int i) { return Control{Control::Cancel{transfers[i].id}}; };
  const std::vector<Control> expected = {
      Control::Ping{},
      protocol::control(pending),
      protocol::control(sending),
      cancel(0),
      cancel(1),
      cancel(2),
      offer(6, false),
      offer(7, true),
      offer(8, false),
      offer(9, false),
      cancel(10),
      report(12, TransferStatus::transferring, 0),
      report(13, TransferStatus::paused, 0),
      report(14, TransferStatus::awaiting_accept, 0),
      report(15, TransferStatus::completed, 100),
      report(16, TransferStatus::rejected, 0),
      report(17, TransferStatus::failed, 0),
      report(18, TransferStatus::rejected, 0),
      report(20, TransferStatus::paused, 100),
  };

  const auto started = Clock::now();
  f.start();
  f.lookahead = f.next();
  EXPECT_LT(Clock::now() - started, kTick / 2) << "the first flush waited for a tick";
  const auto first = f.batch();
  EXPECT_EQ(describe(first), describe(expected));
  // The next batch repeats what is open; the final states went with the first.
  const std::vector<Control> repeated = {
      Control::Ping{},
      protocol::control(pending),
      protocol::control(sending),
      offer(6, false),
      offer(7, true),
      offer(8, false),
      offer(9, false),
      report(12, TransferStatus::transferring, 0),
      report(13, TransferStatus::paused, 0),
      report(14, TransferStatus::awaiting_accept, 0),
      report(20, TransferStatus::paused, 100),
  };
  EXPECT_EQ(describe(f.batch()), describe(repeated));

  EXPECT_EQ(f.state->store.message(pending.id).status, MessageStatus::sending);
  EXPECT_EQ(f.state->store.message(undated.id).status, MessageStatus::failed);
  EXPECT_EQ(f.state->store.message(message_id(7)).status, MessageStatus::pending);
  const Transfer lost = f.stored(transfers[10]);
  EXPECT_EQ(lost.status, TransferStatus::failed);
  EXPECT_EQ(lost.failure_kind, TransferFailureKind::source_unavailable);
  EXPECT_EQ(f.stored(transfers[18]).status, TransferStatus::rejected);
  EXPECT_EQ(f.stored(transfers[18]).error, "file exceeds configured limit");
  EXPECT_EQ(spawned.load(), 1) << "one check per transfer and engine";

  // One notice each: the undated chat, the lost snapshot, the limit.
  int notices = 0;
  while (receiver.try_recv().kind == runtime::BroadcastEvent::Kind::notice) ++notices;
  EXPECT_EQ(notices, 3);
  EXPECT_EQ(f.ended(0ms), "running");
}

// The next batch as sent back to back: it has ended once nothing follows for a while.
std::string quiet_batch(EngineFixture& f) {
  std::vector<Control> out;
  for (auto record = f.next_control(); record; record = f.next_control(300ms))
    out.push_back(std::move(*record));
  return describe(out);
}

// The batch of a flush that a wake of the outbox starts.
std::string woken_batch(EngineFixture& f) {
  f.state->outbox.notify_all();
  return quiet_batch(f);
}

std::string batch_of(std::vector<Control> records) {
  records.insert(records.begin(), Control::Ping{});
  return describe(records);
}

// A final state goes with the first flush of each session, and again only when
// the transfer's record changes: a transfer that ends, or a finished one that
// the peer's retry reopened and that ended again the same way.
TEST(EngineFlush, FinalStatesGoOncePerSessionAndAgainWhenTheyChange) {
  SeamsGuard seams;
  network::engine_seams().verify = [](auto, auto, auto, auto) -> asio::awaitable<void> {
    co_return;
  };
  // No tick after the first: each further flush answers a wake of the test's.
  EngineFixture f(fast_timing(600s, 600s));
  Transfer open = make_transfer(1, Direction::incoming, TransferStatus::transferring, 100);
  Transfer mismatch = make_transfer(2, Direction::incoming, TransferStatus::failed, 100);
  mismatch.offset = mismatch.size;
  mismatch.error = "SHA-256 mismatch";
  Transfer done = make_transfer(3, Direction::incoming, TransferStatus::completed, 100);
  done.offset = done.size;
  const Transfer cancelled = make_transfer(4, Direction::outgoing, TransferStatus::cancelled, 100);
  for (const Transfer& t : {open, mismatch, done, cancelled}) f.put(t);
  auto report = [](const Transfer& t, TransferStatus status) {
    return Control{Control::TransferState{t.id, status, t.offset}};
  };

  f.start();
  EXPECT_EQ(quiet_batch(f),
            batch_of({report(open, TransferStatus::transferring),
                      report(mismatch, TransferStatus::failed),
                      report(done, TransferStatus::completed), Control::Cancel{cancelled.id}}));
  EXPECT_EQ(woken_batch(f), batch_of({report(open, TransferStatus::transferring)}));

  // The open transfer ends: its Cancel goes once.
  open.status = TransferStatus::cancelled;
  f.state->store.save_transfer(open);
  EXPECT_EQ(woken_batch(f), batch_of({Control::Cancel{open.id}}));
  EXPECT_EQ(woken_batch(f), batch_of({}));

  // The sender retries the failed one, which fails the same way again before
  // the next flush: the peer has yet to learn of it.
  f.send(Control{Control::Offer{mismatch.id, mismatch.name, mismatch.size, mismatch.sha256,
                                mismatch.created_at, /*retry=*/true}});
  const auto reopened = f.next_control();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(
      describe(Frame{*reopened}),
      describe(Frame{Control{Control::TransferState{mismatch.id, TransferStatus::offered, 0}}}));
  f.state->store.save_transfer(mismatch);
  EXPECT_EQ(woken_batch(f), batch_of({report(mismatch, TransferStatus::failed)}));

  // A new session sends every final state again.
  f.stop();
  f.start();
  EXPECT_EQ(quiet_batch(f),
            batch_of({Control::Cancel{open.id}, report(mismatch, TransferStatus::failed),
                      report(done, TransferStatus::completed), Control::Cancel{cancelled.id}}));
  EXPECT_EQ(f.ended(0ms), "running");
}

// An idle flush reads no transfer row while none was written since the last
// read, yet the open rows are checked as before: a snapshot removed behind the
// agent's back still fails its transfer at the next flush.
TEST(EngineFlush, IdleFlushStillChecksTheOpenRows) {
  EngineFixture f(fast_timing(600s, 600s));
  const Transfer upload = make_transfer(1, Direction::outgoing, TransferStatus::offered, 100);
  f.put(upload);
  write_file(f.spool_file(upload), std::string(100, 'x'));

  const Control offer =
      Control::Offer{upload.id, upload.name, upload.size, upload.sha256, upload.created_at, false};

  f.start();
  EXPECT_EQ(quiet_batch(f), batch_of({offer}));
  EXPECT_EQ(woken_batch(f), batch_of({offer}));
  fs::remove(f.spool_file(upload));
  EXPECT_EQ(woken_batch(f), batch_of({Control::Cancel{upload.id}}));
  EXPECT_EQ(f.stored(upload).failure_kind, TransferFailureKind::source_unavailable);
  EXPECT_EQ(woken_batch(f), batch_of({}));
  EXPECT_EQ(f.ended(0ms), "running");
}

// A store at its limits gives the batch a read of every row would: the chats
// that can travel and the transfer records, in stored order, wherever the open
// rows stand in the history.
TEST(EngineFlush, BatchAtTheLimitsIsTheWholeHistoryFiltered) {
  struct Case {
    std::string name;
    std::vector<int> open_at;  // positions in the history of the pending chats
  };
  const std::vector<Case> cases = {
      {"no open message", {}},
      {"open at the start, in the middle and at the end", {0, 1, 50'000, 99'996, 99'997}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(fast_timing(600ms, 5s));
    Message undated = outgoing(900'001, MessageStatus::pending);
    undated.created_at = 8'640'000'000'000'001;
    const Message failed = outgoing(900'002, MessageStatus::failed);
    std::vector<Message> messages;
    std::vector<Control> expected = {Control::Ping{}};
    for (int i = 0; i < 99'998; ++i) {
      const bool open = std::find(c.open_at.begin(), c.open_at.end(), i) != c.open_at.end();
      Message m = outgoing(i + 1, open ? MessageStatus::pending : MessageStatus::sent,
                           i % 1000 == 999 ? kOtherPeer : kPeer);
      if (i % 7 == 3) m.direction = Direction::incoming;
      if (open) m.direction = Direction::outgoing, m.peer_id = kPeer;
      if (open) expected.push_back(protocol::control(m));
      messages.push_back(std::move(m));
      if (i == 30'000) messages.push_back(undated);
      if (i == 60'000) messages.push_back(failed);
    }
    const TransferStatus ended[] = {TransferStatus::completed, TransferStatus::rejected,
                                    TransferStatus::failed};
    std::vector<Transfer> transfers;
    for (int i = 0; i < 10'000; ++i) {
      const bool incoming = i % 100 == 50;
      Transfer t = make_transfer(i + 1, incoming ? Direction::incoming : Direction::outgoing,
                                 ended[i % 3], 100, i % 100 == 99 ? kOtherPeer : kPeer);
      if (t.status == TransferStatus::completed) t.offset = t.size;
      if (incoming) expected.push_back(Control{Control::TransferState{t.id, t.status, t.offset}});
      transfers.push_back(std::move(t));
    }
    ASSERT_EQ(messages.size(), 100'000u);
    insert_rows(f.state->store, messages, transfers);

    f.start();
    // The first flush after a bulk write may wait for SQLite's checkpoint of it.
    f.lookahead = f.next(30s);
    EXPECT_EQ(describe(f.batch()), describe(expected));
    EXPECT_EQ(f.state->store.message(undated.id).status, MessageStatus::failed);
    EXPECT_EQ(f.state->store.message(failed.id).status, MessageStatus::failed);
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

}  // namespace
}  // namespace engine_test
