// Message rows: the insertion rule, the history limit, updates.
#include <gmock/gmock.h>

#include <thread>

#include "fixture.hpp"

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

}  // namespace
}  // namespace store_test
