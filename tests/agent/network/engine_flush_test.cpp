// The flush as a raw peer sees it: what the first batch of a session holds, in
// which order, and what the flush changes in the store on the way.
#include <gtest/gtest.h>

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
  EngineFixture f(fast_timing(600ms, 5s));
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
  EXPECT_LT(Clock::now() - started, 300ms) << "the first flush waited for a tick";
  const auto first = f.batch();
  EXPECT_EQ(describe(first), describe(expected));
  // The next batch repeats the Cancel of the lost snapshot; nothing else changed.
  EXPECT_EQ(describe(f.batch()), describe(expected));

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

}  // namespace
}  // namespace engine_test
