// Message rows: the insertion rule, the history limit, updates.
#include <gmock/gmock.h>

#include <thread>

#include "fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"

namespace store_test {
namespace {

using ::testing::HasSubstr;

TEST_F(StoreTest, RepeatedMessageKeepsTheFirstAndChangesConflict) {
  store_.insert_message(message("m1", "hello", MessageStatus::pending));
  store_.insert_message(message("m1", "hello", MessageStatus::sent));
  EXPECT_EQ(store_.message("m1").status, MessageStatus::pending);

  auto changed_body = message("m1", "hellO");
  auto changed_peer =
      message("m1", "hello", MessageStatus::pending, Direction::outgoing, kOtherPeer);
  auto changed_direction = message("m1", "hello", MessageStatus::pending, Direction::incoming);
  auto changed_time = message("m1");
  changed_time.created_at += 1;
  for (const auto& m : {changed_body, changed_peer, changed_direction, changed_time}) {
    EXPECT_EQ(error_of([&] { store_.insert_message(m); }), "conflicting message ID");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(store_.message("m1"), message("m1"));
}

TEST_F(StoreTest, MessageHistoryLimit) {
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99998) "
      "INSERT INTO messages SELECT 'bulk'||i, '" +
      kOtherPeer + "', '{}' FROM n; COMMIT;");
  store_.insert_message(message("m99999"));
  store_.insert_message(message("m100000"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 100'000);
  EXPECT_EQ(error_of([&] { store_.insert_message(message("m100001")); }),
            "message history limit reached");
  // A repeat is not a new row and is still accepted at the limit.
  store_.insert_message(message("m100000", "hello", MessageStatus::sent));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 100'000);
}

// At the limit the peer's oldest finished message (by stored order, not by age
// of the history) makes room; unsent ones, and rows that do not read, always
// stay.
TEST_F(StoreTest, AtTheLimitTheOldestFinishedMessageMakesRoom) {
  const std::vector<Message> first = {
      message("pending", "a", MessageStatus::pending),
      message("sending", "b", MessageStatus::sending),
      message("incoming", "c", MessageStatus::sent, Direction::incoming),
      message("sent", "d", MessageStatus::sent),
      message("failed", "e", MessageStatus::failed),
  };
  for (const auto& m : first) EXPECT_EQ(store_.insert_message(m), 0);
  sql("INSERT INTO messages VALUES ('damaged', '" + kOtherPeer + "', '{\"direction\":')");
  fill_messages(99'993, message("x"));
  store_.insert_message(message("last"));
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages"), 100'000);

  for (const char* gone : {"incoming", "sent", "failed"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(store_.insert_message(message(std::string("after-") + gone)), 1);
    EXPECT_EQ(error_of([&] { store_.message(gone); }), "message not found");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 100'000);
  }
  EXPECT_EQ(error_of([&] { store_.insert_message(message("refused")); }),
            "message history limit reached");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id IN ('pending','sending','damaged')"), 3);
  // A repeat is not a new row; a message sent since is the oldest finished one.
  EXPECT_EQ(store_.insert_message(message("after-sent", "hello", MessageStatus::sent)), 0);
  store_.save_message(message("after-incoming", "hello", MessageStatus::sent));
  EXPECT_EQ(store_.insert_message(message("refused")), 1);
  EXPECT_EQ(error_of([&] { store_.message("after-incoming"); }), "message not found");
  // Stored order still reads as insertion order.
  const auto listed = store_.messages(kPeer);
  EXPECT_EQ(listed.front().id, "pending");
  EXPECT_EQ(listed.back().id, "refused");
}

// At the limit the peer holding the most messages gives its oldest finished
// message first, whoever inserts and however old the other peers' rows are;
// the new message counts for its peer, so a tie goes against the inserter;
// what a peer holds of transfers does not matter; a peer with nothing
// finished passes the turn to the next largest.
TEST(MessageRoom, ThePeerHoldingTheMostMessagesGivesFirst) {
  const std::string flooder = kPeer;
  const std::string friend_peer = kOtherPeer;
  struct Case {
    const char* label;
    int flooder_finished;
    int flooder_pending;
    int friend_messages;
    int friend_transfers;
    const std::string& inserter;
    const char* gone;
  } cases[] = {
      {"a friend's chat takes from the flooder", 60'000, 0, 40'000, 0, friend_peer, "f1"},
      {"the flooder's chat takes from itself", 60'000, 0, 40'000, 0, flooder, "f1"},
      {"transfers do not count", 52'000, 0, 48'000, 5'000, flooder, "f1"},
      {"at a tie the flooder's chat takes from itself", 50'000, 0, 50'000, 0, flooder, "f1"},
      {"at a tie the friend's chat takes from itself", 50'000, 0, 50'000, 0, friend_peer, "b1"},
      {"nothing finished passes the turn", 0, 60'000, 40'000, 0, flooder, "b1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    struct Fill : StoreTest {
      void TestBody() override {}
      using StoreTest::count;
      using StoreTest::store_;
      void messages(int n, const Message& m, const std::string& prefix) const {
        if (n > 0) fill_messages(n, m, prefix);
      }
      void transfers(int n, const Transfer& t, const std::string& prefix) const {
        if (n > 0) fill_transfers(n, t, prefix);
      }
    } s;
    // The friend's conversation came first: it is the oldest.
    s.messages(c.friend_messages,
               message("x", "hi", MessageStatus::sent, Direction::incoming, friend_peer), "b");
    s.messages(c.flooder_finished,
               message("x", "flood", MessageStatus::sent, Direction::incoming, flooder), "f");
    s.messages(c.flooder_pending,
               message("x", "mine", MessageStatus::pending, Direction::outgoing, flooder), "fp");
    s.transfers(c.friend_transfers,
                transfer("x", TransferStatus::completed, Direction::incoming, 10, friend_peer),
                "bt");
    ASSERT_EQ(s.count("SELECT COUNT(*) FROM messages"), 100'000);
    // Only that one goes: the next of its peer and the other peer's first stay.
    const std::string firsts =
        "SELECT COUNT(*) FROM messages WHERE id IN ('f1','f2','fp1','fp2','b1','b2')";
    const int64_t before = s.count(firsts);
    EXPECT_EQ(s.store_.insert_message(
                  message("new", "hello", MessageStatus::sent, Direction::incoming, c.inserter)),
              1);
    EXPECT_EQ(error_of([&] { s.store_.message(c.gone); }), "message not found");
    EXPECT_EQ(s.count(firsts), before - 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM messages"), 100'000);
  }
}

TEST_F(StoreTest, ConcurrentInsertsCannotPassTheLimit) {
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99990) "
      "INSERT INTO messages SELECT 'bulk'||i, '" +
      kOtherPeer + "', '{}' FROM n; COMMIT;");
  std::vector<std::thread> peers;
  for (int p = 0; p < 4; ++p) {
    peers.emplace_back([&, p] {
      for (int i = 0; i < 10; ++i) {
        try {
          store_.insert_message(message("p" + std::to_string(p) + "-" + std::to_string(i)));
        } catch (const tavorin::Error&) {
        }
      }
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 100'000);
}

TEST_F(StoreTest, MessageReadsAndUpdates) {
  EXPECT_TRUE(store_.messages(kPeer).empty());
  EXPECT_EQ(error_of([&] { store_.message("nope"); }), "message not found");
  auto late = message("late");
  late.created_at = 5;
  auto early = message("early");
  early.created_at = 1;
  store_.insert_message(late);
  store_.insert_message(
      message("other", "hi", MessageStatus::sent, Direction::incoming, kOtherPeer));
  store_.insert_message(early);
  const auto listed = store_.messages(kPeer);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "late");  // insertion order, not creation time
  EXPECT_EQ(listed[1].id, "early");

  auto sent = late;
  sent.status = MessageStatus::sent;
  store_.save_message(sent);
  EXPECT_EQ(store_.message("late").status, MessageStatus::sent);
  // Saved under another peer: nothing changes, and that is no error.
  auto foreign = early;
  foreign.peer_id = kOtherPeer;
  foreign.body = "changed";
  store_.save_message(foreign);
  store_.save_message(message("never-stored"));
  EXPECT_EQ(store_.message("early"), early);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
}

// The "sending" mark is written without a sync of its own; every other write
// must still wait for the disk.
TEST_F(StoreTest, UnsyncedSaveWritesAndLeavesLaterCommitsSynced) {
  EXPECT_EQ(count("PRAGMA synchronous"), 2);  // FULL
  store_.insert_message(message("m1"));
  auto sending = message("m1");
  sending.status = MessageStatus::sending;
  store_.run([&](store::Session& s) { s.save_message_unsynced(sending); });
  EXPECT_EQ(store_.message("m1"), sending);
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// The body length whose chat record is exactly `record_size` bytes.
size_t body_for_record(const Message& m, size_t record_size) {
  auto empty = m;
  empty.body.clear();
  const auto overhead =
      protocol::Frame(protocol::Control(protocol::control(empty))).encode().size();
  return record_size - overhead;
}

TEST_F(StoreTest, RecoverMessagesAfterRestart) {
  auto fits = message("fits", "", MessageStatus::sending);
  fits.body.assign(body_for_record(fits, protocol::Frame::kMaxRecord), 'x');
  auto too_long = message("too-long", "", MessageStatus::pending);
  too_long.body.assign(body_for_record(too_long, protocol::Frame::kMaxRecord + 1), 'x');
  auto far_future = message("far-future", "hi", MessageStatus::sending);
  far_future.created_at = protocol::Frame::kMaxTimestamp + 1;
  const std::vector<Message> stored = {
      message("sending", "a", MessageStatus::sending),
      message("pending", "b", MessageStatus::pending),
      fits,
      too_long,
      far_future,
      message("sent", "c", MessageStatus::sent),
      message("failed", "d", MessageStatus::failed),
      message("incoming", "e", MessageStatus::sending, Direction::incoming),
  };
  for (const auto& m : stored) store_.insert_message(m);

  store_.recover_messages();

  std::vector<std::pair<std::string, MessageStatus>> after;
  for (const auto& m : store_.all_messages()) after.emplace_back(m.id, m.status);
  EXPECT_THAT(after, ::testing::ElementsAre(std::pair{"sending", MessageStatus::pending},
                                            std::pair{"pending", MessageStatus::pending},
                                            std::pair{"fits", MessageStatus::pending},
                                            std::pair{"too-long", MessageStatus::failed},
                                            std::pair{"far-future", MessageStatus::failed},
                                            std::pair{"sent", MessageStatus::sent},
                                            std::pair{"failed", MessageStatus::failed},
                                            std::pair{"incoming", MessageStatus::sending}));
}

TEST_F(StoreTest, RecoverMessagesStopsAtAnUnreadableRow) {
  store_.insert_message(message("m1", "a", MessageStatus::sending));
  sql("INSERT INTO messages VALUES ('bad', '" + kPeer + "', '[')");
  EXPECT_THAT(error_of([&] { store_.recover_messages(); }), ::testing::HasSubstr("line 1"));
  EXPECT_EQ(store_.message("m1").status, MessageStatus::sending);
}

}  // namespace
}  // namespace store_test
