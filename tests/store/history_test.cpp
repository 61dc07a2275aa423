// The reads that must not cost a full history: what the flush and start-up
// recovery read at the stored limits is what a read of every row, filtered,
// gives; a damaged row they read fails them as it fails the full read.
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "store/history.hpp"
#include "store/limits.hpp"

namespace store_test {
namespace {

using ::testing::HasSubstr;

// The reads as one job each, on the synchronous face.
std::vector<Message> read_open(const store::Store& store, const std::string& peer) {
  return store.run([&](store::Session& s) { return store::open_messages(s, peer); });
}
std::vector<Transfer> read_flushed(const store::Store& store, const std::string& peer) {
  return store.run([&](store::Session& s) { return store::flushed_transfers(s, peer); });
}
std::string list_messages(const store::Store& store, const std::string& peer) {
  return store.run([&](store::Session& s) { return store::messages_json(s, peer); });
}
std::string list_transfers(const store::Store& store) {
  return store.run([&](store::Session& s) { return store::transfers_json(s); });
}

class HistoryTest : public StoreTest {
 protected:
  // The rows a full read of the peer's history gives the flush.
  std::vector<Message> open_by_full_read() const {
    std::vector<Message> open;
    for (const auto& m : store_.messages(kPeer)) {
      if (m.direction == Direction::outgoing &&
          (m.status == MessageStatus::pending || m.status == MessageStatus::sending))
        open.push_back(m);
    }
    return open;
  }
};

Message too_long(std::string id) {
  auto m = message(std::move(id));
  m.body.assign(protocol::Frame::kMaxRecord, '\x01');
  return m;
}

std::vector<std::string> ids(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

// Where the open messages stand in a history of 100,000: the read through the
// index is the full read filtered, record for record and in stored order.
TEST_F(HistoryTest, OpenMessagesAtTheLimitAreTheFullReadFiltered) {
  struct Case {
    std::string name;
    std::vector<Message> head, middle, tail;
  };
  const auto sent = message("x", "old", MessageStatus::sent);
  const std::vector<Case> cases = {
      {"none open", {message("f", "a", MessageStatus::failed)}, {}, {}},
      {"open at the start, in the middle and at the end",
       {message("p1"), message("in", "d", MessageStatus::pending, Direction::incoming),
        message("s1", "b", MessageStatus::sending)},
       {message("f", "e", MessageStatus::failed), too_long("long"),
        message("other", "f", MessageStatus::pending, Direction::outgoing, kOtherPeer)},
       {message("s2", "g", MessageStatus::sending), message("p2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM messages");
    const int specials = static_cast<int>(c.head.size() + c.middle.size() + c.tail.size());
    const int half = (static_cast<int>(store::kMessageHistoryLimit) - specials) / 2;
    for (const auto& m : c.head) store_.insert_message(m);
    fill_messages(half, sent, "a");
    for (const auto& m : c.middle) store_.insert_message(m);
    fill_messages(static_cast<int>(store::kMessageHistoryLimit) - specials - half, sent, "b");
    for (const auto& m : c.tail) store_.insert_message(m);
    ASSERT_EQ(count("SELECT COUNT(*) FROM messages"), store::kMessageHistoryLimit);

    const auto expected = open_by_full_read();
    EXPECT_EQ(read_open(store_, kPeer), expected) << ::testing::PrintToString(ids(expected));
  }
}

// A damaged value fails the flush's read with the full read's error when the
// read meets it: not JSON at all, or JSON that claims an open message.
TEST_F(HistoryTest, DamagedRowFailsTheOpenReadWithTheFullReadsError) {
  fill_messages(5'000, message("x", "old", MessageStatus::sent), "a");
  sql("INSERT INTO messages VALUES ('bad', '" + kPeer + "', '[')");
  fill_messages(5'000, message("x", "old", MessageStatus::sent), "b");
  const auto full = error_of([&] { store_.messages(kPeer); });
  EXPECT_THAT(full, HasSubstr("line 1"));
  EXPECT_EQ(error_of([&] { read_open(store_, kPeer); }), full);

  sql("UPDATE messages SET value='{\"direction\":\"outgoing\",\"status\":\"pending\"}' "
      "WHERE id='bad'");
  const auto open = error_of([&] { store_.messages(kPeer); });
  EXPECT_NE(open, "no error");
  EXPECT_EQ(error_of([&] { read_open(store_, kPeer); }), open);
  EXPECT_EQ(error_of([&] { store_.recover_messages(); }), open);

  // A damaged row the flush never reads (a sent one) leaves it working.
  sql("UPDATE messages SET value='{\"direction\":\"outgoing\",\"status\":\"sent\"}' "
      "WHERE id='bad'");
  store_.insert_message(message("p1"));
  EXPECT_EQ(ids(read_open(store_, kPeer)), std::vector<std::string>{"p1"});
}

// Every state of the flush table in a history of 10,000 transfers: the read
// leaves out exactly the peer's outgoing rows that give no record.
TEST_F(HistoryTest, FlushedTransfersAreTheRowsThatGiveARecord) {
  const std::vector<std::pair<TransferStatus, bool>> states = {
      {TransferStatus::offered, false},      {TransferStatus::awaiting_accept, false},
      {TransferStatus::transferring, false}, {TransferStatus::paused, false},
      {TransferStatus::completed, false},    {TransferStatus::rejected, false},
      {TransferStatus::cancelled, false},    {TransferStatus::failed, false},
      {TransferStatus::failed, true},
  };
  int n = 0;
  for (auto direction : {Direction::outgoing, Direction::incoming}) {
    for (const auto& [status, lost] : states) {
      for (const auto& peer : {kPeer, kOtherPeer}) {
        auto t = transfer("t" + std::to_string(++n), status, direction, 10, peer);
        if (lost) t.failure_kind = protocol::TransferFailureKind::source_unavailable;
        fill_transfers(275, t, "r" + std::to_string(n) + "-");
      }
    }
  }
  ASSERT_EQ(count("SELECT COUNT(*) FROM transfers"), 36 * 275);

  std::vector<Transfer> expected;
  for (const auto& t : store_.transfers()) {
    if (t.peer_id != kPeer) continue;
    const bool silent =
        t.direction == Direction::outgoing &&
        (t.status == TransferStatus::completed || t.status == TransferStatus::rejected ||
         (t.status == TransferStatus::failed && !t.failure_kind));
    if (!silent) expected.push_back(t);
  }
  EXPECT_EQ(expected.size(), 15u * 275);
  EXPECT_EQ(read_flushed(store_, kPeer), expected);

  // A value that is not JSON stays in the read and fails it.
  sql("INSERT INTO transfers VALUES ('bad', '" + kPeer + "', '[')");
  EXPECT_THAT(error_of([&] { read_flushed(store_, kPeer); }), HasSubstr("line 1"));
}

// The lists the API answers are written row by row: the same text as the
// records listed, for a stored text in another key order or spacing too, and
// the same error when a row in the middle of a long history is damaged.
TEST_F(HistoryTest, ListsAreTheRecordsWrittenOut) {
  fill_messages(50'000, message("x", "old\x01\"", MessageStatus::sent), "a");
  sql("INSERT INTO messages VALUES ('loose', '" + kPeer +
      "', '{ \"status\": \"sent\", \"id\": \"loose\", \"peer_id\": \"" + kPeer +
      "\", \"direction\": \"incoming\", \"body\": \"hi\", \"created_at\": 5 }')");
  fill_messages(49'998, message("x", "old", MessageStatus::sent), "b");
  store_.insert_message(
      message("other", "x", MessageStatus::sent, Direction::outgoing, kOtherPeer));
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages"), store::kMessageHistoryLimit);
  EXPECT_EQ(list_messages(store_, kPeer), protocol::to_json_list(store_.messages(kPeer)));
  EXPECT_EQ(list_messages(store_, "nobody"), "[]");

  fill_transfers(9'999, transfer("t", TransferStatus::completed), "t");
  sql("INSERT INTO transfers VALUES ('loose', '" + kPeer + "', ' ' || (SELECT value FROM " +
      "transfers WHERE id='t1') || ' ')");
  EXPECT_EQ(list_transfers(store_), protocol::to_json_list(store_.transfers()));

  sql("UPDATE messages SET value='{\"id\":1}' WHERE id='loose'");
  sql("UPDATE transfers SET value='[' WHERE id='t5000'");
  const auto messages_error = error_of([&] { store_.messages(kPeer); });
  EXPECT_NE(messages_error, "no error");
  EXPECT_EQ(error_of([&] { list_messages(store_, kPeer); }), messages_error);
  const auto transfers_error = error_of([&] { store_.transfers(); });
  EXPECT_THAT(transfers_error, HasSubstr("line 1"));
  EXPECT_EQ(error_of([&] { list_transfers(store_); }), transfers_error);
}

// Start-up recovery reads the open messages only: a damaged row it has
// nothing to change in leaves it working through a full history.
TEST_F(HistoryTest, RecoveryReadsOnlyTheOpenMessages) {
  store_.insert_message(message("s1", "a", MessageStatus::sending));
  fill_messages(99'997, message("x", "old", MessageStatus::sent), "a");
  sql("INSERT INTO messages VALUES ('bad', '" + kPeer +
      "', '{\"direction\":\"incoming\",\"status\":\"sent\"}')");
  store_.insert_message(too_long("long"));
  store_.recover_messages();
  EXPECT_EQ(store_.message("s1").status, MessageStatus::pending);
  EXPECT_EQ(store_.message("long").status, MessageStatus::failed);
  EXPECT_NE(error_of([&] { store_.all_messages(); }), "no error");
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

// The schema of the release before the flush indexes, as its build applies it.
constexpr const char* kEarlierSchema =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, size INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS trust (id TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS messages_peer ON messages(peer);\n"
    "CREATE TABLE IF NOT EXISTS transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS transfers_peer ON transfers(peer);";

// Writes as the earlier build does: its schema, then plain rows and updates.
void write_as_earlier_build(const std::filesystem::path& file, const std::vector<Message>& rows,
                            const std::vector<Message>& updates) {
  auto db = store::Database::open(file);
  db->execute(kEarlierSchema);
  for (const auto& m : rows) {
    db->prepare("INSERT INTO messages VALUES (?,?,?)")
        .bind(1, m.id)
        .bind(2, m.peer_id)
        .bind(3, protocol::to_json(m))
        .run();
  }
  for (const auto& m : updates) {
    db->prepare("UPDATE messages SET value=? WHERE id=? AND peer=?")
        .bind(1, protocol::to_json(m))
        .bind(2, m.id)
        .bind(3, m.peer_id)
        .run();
  }
}

// A file of the earlier build gains the indexes at its next open and answers
// the same; the earlier build's writes to a file that has them keep them true.
TEST(HistoryFiles, EarlierBuildsFilesReadTheSameBothWays) {
  TempDir dir;
  const auto file = dir.path() / "tavorin.sqlite3";
  write_as_earlier_build(file,
                         {message("p1"), message("s1", "a", MessageStatus::sent),
                          message("p2", "b", MessageStatus::sending)},
                         {});
  {
    auto s = store::Store::open(file);
    EXPECT_EQ(ids(read_open(s, kPeer)), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(s.messages(kPeer).size(), 3u);
    s.save_message(message("p1", "hello", MessageStatus::sent));
  }
  // The earlier build opens it again, adds a row and sends p2.
  write_as_earlier_build(file, {message("p3")}, {message("p2", "b", MessageStatus::sent)});
  {
    auto db = store::Database::open(file);
    db->execute(kEarlierSchema);
    auto st = db->prepare("SELECT COUNT(*) FROM messages");
    st.step();
    EXPECT_EQ(st.int64(0), 4);
  }
  auto s = store::Store::open(file);
  EXPECT_EQ(ids(read_open(s, kPeer)), std::vector<std::string>{"p3"});
  EXPECT_EQ(s.run([](store::Session& session) {
    auto st = session.db().prepare("PRAGMA integrity_check");
    st.step();
    return std::string(st.text(0));
  }),
            "ok");
}

}  // namespace
}  // namespace store_test
