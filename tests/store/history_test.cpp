// The reads that must not cost a full history: what the flush and start-up
// recovery read at the stored limits is what a read of every row, filtered,
// gives; a damaged row they read fails them as it fails the full read.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <thread>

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

// Runs `task` to its end on a runtime of one thread.
template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

// Every piece of a list being answered.
std::vector<std::string> pieces_of(store::JsonList& list) {
  std::vector<std::string> pieces;
  while (auto piece = on_runtime(list.next())) pieces.push_back(std::move(*piece));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& p : pieces) text += p;
  return text;
}

class HistoryTest : public StoreTest {
 protected:
  // The message "loose" stored with its keys in another order and spaced out.
  void insert_loose(const std::string& status, const std::string& direction) const {
    sql("INSERT INTO messages VALUES ('loose', '" + kPeer + "', '{ \"status\": \"" + status +
        "\", \"id\": \"loose\", \"peer_id\": \"" + kPeer + "\", \"direction\": \"" + direction +
        "\", \"body\": \"hi\", \"created_at\": 5 }')");
  }
  // Jobs queued before this one have run: a closed list has let its snapshot go.
  void settle() const {
    store_.run([](store::Session&) {});
  }
  // A write that leaves every list as it was: the next list is at a new state
  // of the history, so it writes a text of its own.
  void next_state() const {
    sql("INSERT INTO messages VALUES ('touch', 'nobody', '{}'); "
        "DELETE FROM messages WHERE id='touch'; "
        "INSERT INTO transfers VALUES ('touch', 'nobody', '{}'); "
        "DELETE FROM transfers WHERE id='touch';");
  }
  // (busy, frames in the log, frames checkpointed) of a checkpoint that waits for nobody.
  std::array<int64_t, 3> checkpoint() const {
    return store_.run([](store::Session& s) {
      auto st = s.db().prepare("PRAGMA wal_checkpoint(PASSIVE)");
      st.step();
      return std::array<int64_t, 3>{st.int64(0), st.int64(1), st.int64(2)};
    });
  }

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
  insert_loose("sent", "incoming");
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

// The answer's text comes in pieces of about a mebibyte from the snapshot
// its rows were read in: a message sent and one removed after the list is
// opened, one added and one removed between two pieces change nothing in it.
// The snapshot has closed before the first piece, so the checkpoint catches
// up however slowly the pieces are taken.
TEST_F(HistoryTest, ListIsOneSnapshotClosedBeforeItsText) {
  fill_messages(20'000, message("x", "old\x01\"", MessageStatus::sent), "a");
  insert_loose("pending", "outgoing");
  fill_messages(20'000, message("x", "old", MessageStatus::sent), "b");
  const std::string before = protocol::to_json_list(store_.messages(kPeer));

  auto list = on_runtime(store::messages_list(store_, kPeer));
  EXPECT_EQ(list->length(), before.size());
  EXPECT_EQ(store::open_list_snapshots(), 0u);
  EXPECT_EQ(store::ListSpill::open_count(), 1u);
  // Between the opening and the text, then between two pieces.
  auto sent = store_.message("loose");
  sent.status = MessageStatus::sent;
  store_.save_message(sent);
  sql("DELETE FROM messages WHERE id='a1'");
  std::vector<std::string> pieces{*on_runtime(list->next())};
  store_.insert_message(message("new"));
  sql("DELETE FROM messages WHERE id='b20000'");
  const auto now = checkpoint();
  EXPECT_EQ(now[0], 0);
  EXPECT_EQ(now[2], now[1]);  // nothing holds the checkpoint back

  for (auto& piece : pieces_of(*list)) pieces.push_back(std::move(piece));
  EXPECT_TRUE(joined(pieces) == before);
  EXPECT_GE(pieces.size(), before.size() / store::ListSnapshot::kPieceBytes);
  for (const auto& piece : pieces) EXPECT_LE(piece.size(), store::ListSnapshot::kPieceBytes);

  list.reset();
  settle();
  EXPECT_EQ(store::ListSpill::open_count(), 0u);
  EXPECT_EQ(store::ListSpill::bytes(), 0u);
  const std::string now_listed = protocol::to_json_list(store_.messages(kPeer));
  EXPECT_NE(now_listed, before);
  EXPECT_TRUE(joined(pieces_of(*on_runtime(store::messages_list(store_, kPeer)))) == now_listed);
}

// The log of a writer goes back to a small size once a checkpoint lets it
// start again, after a reader held it back while it grew.
TEST_F(HistoryTest, LogShrinksOnceTheCheckpointCatchesUp) {
  const auto log_size = [&] {
    return std::filesystem::file_size(dir_.path() / "tavorin.sqlite3-wal");
  };
  {
    auto reader = store::Database::open_reader(dir_.path() / "tavorin.sqlite3");
    reader->execute("BEGIN");
    reader->prepare("SELECT COUNT(*) FROM messages").step();
    fill_messages(2'000, message("x", std::string(8'000, 'w'), MessageStatus::sent), "a");
    EXPECT_GT(log_size(), 3 * static_cast<std::uintmax_t>(store::kJournalSizeLimit));
  }
  checkpoint();
  store_.insert_message(message("after"));
  checkpoint();
  EXPECT_LE(log_size(), static_cast<std::uintmax_t>(store::kJournalSizeLimit));
}

// A damaged row at the start, in the middle or at the end of a long list
// fails it before any of its text, in whichever job of the check meets it,
// with the full read's error; the snapshot is let go.
TEST_F(HistoryTest, DamagedRowAnywhereFailsTheListBeforeItsText) {
  struct Case {
    std::string name;
    int before, after;
  };
  // 12 MB of rows: the end lies past the first pass's first job.
  const std::vector<Case> cases = {
      {"start", 0, 20'000}, {"middle", 10'000, 10'000}, {"end", 20'000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM messages; DELETE FROM transfers;");
    const auto sent = message("x", std::string(500, 'o'), MessageStatus::sent);
    const auto done = transfer("t", TransferStatus::completed);
    if (c.before > 0) fill_messages(c.before, sent, "a");
    sql("INSERT INTO messages VALUES ('bad', '" + kPeer + "', '{\"id\":1}')");
    if (c.after > 0) fill_messages(c.after, sent, "b");
    if (c.before > 0) fill_transfers(c.before / 10, done, "a");
    sql("INSERT INTO transfers VALUES ('bad', '" + kPeer + "', '[')");
    if (c.after > 0) fill_transfers(c.after / 10, done, "b");

    const auto messages_error = error_of([&] { store_.messages(kPeer); });
    EXPECT_NE(messages_error, "no error");
    EXPECT_EQ(error_of([&] { on_runtime(store::messages_list(store_, kPeer)); }), messages_error);
    const auto transfers_error = error_of([&] { store_.transfers(); });
    EXPECT_THAT(transfers_error, HasSubstr("line 1"));
    EXPECT_EQ(error_of([&] { on_runtime(store::transfers_list(store_)); }), transfers_error);
    settle();
    EXPECT_EQ(store::open_list_snapshots(), 0u);
  }
}

// At most kListSnapshots lists are written at once; answers being sent take
// no place (each list here at a state of its own, so each is written). A
// list past the cap waits in line: places go in the order the lists came, and
// one that waits too long fails as a store job without a connection.
TEST_F(HistoryTest, ListsWaitForAPlaceInTheOrderTheyCame) {
  fill_transfers(10, transfer("t", TransferStatus::completed), "t");
  const std::string expected = protocol::to_json_list(store_.transfers());
  std::vector<std::unique_ptr<store::JsonList>> answering;
  for (std::size_t i = 0; i < 2 * store::kListSnapshots; ++i) {
    next_state();
    answering.push_back(
        on_runtime(store::transfers_list(store_, {.wait = std::chrono::seconds(2)})));
  }
  EXPECT_EQ(joined(pieces_of(*answering.back())), expected);

  std::vector<std::shared_ptr<void>> held;
  for (std::size_t i = 0; i < store::kListSnapshots; ++i)
    held.push_back(on_runtime(store::take_list_place({.wait = std::chrono::seconds(2)})));
  EXPECT_EQ(error_of([&] {
              on_runtime(store::transfers_list(store_, {.wait = std::chrono::seconds(2)}));
            }),
            store::kPoolTimeout);

  boost::asio::io_context io;
  std::vector<int> served;
  std::vector<std::shared_ptr<void>> taken;
  const auto ask = [&](int who) {
    boost::asio::co_spawn(io, store::take_list_place({.wait = std::chrono::seconds(30)}),
                          [&, who](std::exception_ptr e, std::shared_ptr<void> place) {
                            ASSERT_FALSE(e);
                            served.push_back(who);
                            taken.push_back(std::move(place));
                          });
  };
  for (int i = 0; i < 3; ++i) ask(i);
  io.poll();
  EXPECT_TRUE(served.empty());
  // A place given back goes to the first in line, not to a newcomer that asks
  // before the line has heard of it.
  for (int i = 0; i < 3; ++i) {
    held.pop_back();
    EXPECT_EQ(error_of([&] {
                on_runtime(store::take_list_place({.wait = std::chrono::milliseconds(50)}));
              }),
              store::kPoolTimeout);
    io.poll();
    EXPECT_EQ(served.size(), static_cast<std::size_t>(i + 1));
  }
  ask(3);
  held.clear();
  io.restart();  // out of work after the last poll
  io.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  held.clear();
  taken.clear();
  answering.clear();
  settle();
  EXPECT_EQ(store::open_list_snapshots(), 0u);
  EXPECT_EQ(store::ListSpill::open_count(), 0u);
}

// The list queue's row of the rule for places: a place given back goes to a
// list whose request showed the token before any stranger's, whenever either
// came, and each kind keeps its order of arrival. A place the line has not
// heard of yet goes to a newcomer that showed the token, and to no other.
TEST_F(HistoryTest, ListsThatShowTheTokenGoBeforeStrangersInLine) {
  struct Case {
    std::string name;
    std::string line;  // who asks, in order: 'p' showed the token, 'u' did not
    std::vector<int> served;
  };
  const std::vector<Case> cases = {
      {"a stranger queued, then the page", "up", {1, 0}},
      {"strangers around two of the page's", "uupup", {2, 4, 0, 1, 3}},
      {"strangers alone", "uuu", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> held;
    for (std::size_t i = 0; i < store::kListSnapshots; ++i)
      held.push_back(on_runtime(store::take_list_place({.wait = std::chrono::seconds(2)})));
    boost::asio::io_context io;
    std::vector<int> served;
    std::vector<std::shared_ptr<void>> taken;
    for (int i = 0; i < static_cast<int>(c.line.size()); ++i) {
      const store::ListAsker asker{.proved = c.line[i] == 'p', .wait = std::chrono::seconds(30)};
      boost::asio::co_spawn(io, store::take_list_place(asker),
                            [&, i](std::exception_ptr e, std::shared_ptr<void> place) {
                              ASSERT_FALSE(e);
                              served.push_back(i);
                              taken.push_back(std::move(place));
                            });
    }
    io.poll();
    EXPECT_TRUE(served.empty());
    for (std::size_t n = 1; n <= c.line.size(); ++n) {
      if (!held.empty()) {
        held.pop_back();
      } else {
        taken.erase(taken.begin());
      }
      io.poll();
      EXPECT_EQ(served.size(), n);
    }
    EXPECT_EQ(served, c.served);
  }

  std::vector<std::shared_ptr<void>> held;
  for (std::size_t i = 0; i < store::kListSnapshots; ++i)
    held.push_back(on_runtime(store::take_list_place({.wait = std::chrono::seconds(2)})));
  boost::asio::io_context io;
  bool stranger_served = false;
  boost::asio::co_spawn(io, store::take_list_place({.wait = std::chrono::seconds(30)}),
                        [&](std::exception_ptr e, std::shared_ptr<void>) {
                          EXPECT_FALSE(e);
                          stranger_served = true;
                        });
  io.poll();
  held.pop_back();
  EXPECT_EQ(error_of([&] {
              on_runtime(store::take_list_place({.wait = std::chrono::milliseconds(50)}));
            }),
            store::kPoolTimeout);
  held.push_back(
      on_runtime(store::take_list_place({.proved = true, .wait = std::chrono::milliseconds(50)})));
  io.poll();
  EXPECT_FALSE(stranger_served);
  held.clear();
  io.run();
  EXPECT_TRUE(stranger_served);
}

// A list whose client has gone gives up its turn: waiting in line it leaves
// at the next check, being written it stops before its next job and lets its
// snapshot, spill and place go. At the stored limit, where a list takes
// several jobs.
TEST_F(HistoryTest, AListWhoseClientWentStopsAndFreesItsPlace) {
  fill_messages(static_cast<int>(store::kMessageHistoryLimit),
                message("x", "www", MessageStatus::sent), "a");
  struct Case {
    std::string name;
    bool in_line;
  };
  for (const auto& c : std::vector<Case>{{"waiting in line", true}, {"being written", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> held;
    if (c.in_line) {
      for (std::size_t i = 0; i < store::kListSnapshots; ++i)
        held.push_back(on_runtime(store::take_list_place({.wait = std::chrono::seconds(2)})));
    }
    bool gone = false;
    // Being written, the client goes once the snapshot is open.
    const store::ListAsker asker{
        .wait = std::chrono::seconds(30),
        .gone = [&] { return gone || (!c.in_line && store::open_list_snapshots() > 0); },
    };
    boost::asio::io_context io;
    std::string outcome = "still waiting";
    boost::asio::co_spawn(io, store::messages_list(store_, kPeer, asker),
                          [&](std::exception_ptr e, std::unique_ptr<store::JsonList>) {
                            outcome = e ? error_of([&] { std::rethrow_exception(e); }) : "listed";
                          });
    if (c.in_line) {
      io.poll();
      EXPECT_EQ(store::lists_waiting(false), 1u);
      gone = true;
    }
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(outcome, store::kListAbandoned);
    EXPECT_EQ(store::lists_waiting(false), 0u);
    settle();
    EXPECT_EQ(store::open_list_snapshots(), 0u);
    EXPECT_EQ(store::ListSpill::open_count(), 0u);
    held.clear();
    for (std::size_t i = 0; i < store::kListSnapshots; ++i)
      held.push_back(on_runtime(store::take_list_place({.wait = std::chrono::milliseconds(50)})));
  }
}

// A list that gets its place at the state of the history at which the same
// list was written, while that text is still read, reads that text: one
// spill, each reader at its own place. A write to the table listed, a commit
// by another connection or a cut of the text makes the next list write its
// own, which shows the history as it is then. At the stored limit, a third
// peer holding most of it.
TEST_F(HistoryTest, SameListAtOneStateSharesOneText) {
  const std::string body(1'000, 'w');
  fill_messages(1'200, message("x", body, MessageStatus::sent), "a");
  fill_messages(1'200, message("x", body, MessageStatus::sent, Direction::outgoing, kOtherPeer),
                "b");
  fill_messages(static_cast<int>(store::kMessageHistoryLimit) - 2'400,
                message("x", "www", MessageStatus::sent, Direction::outgoing, std::string(64, 'c')),
                "c");
  fill_transfers(100, transfer("t", TransferStatus::completed), "t");
  ASSERT_GT(protocol::to_json_list(store_.messages(kPeer)).size(), store::ListSpill::kPieceBytes);
  ASSERT_GT(protocol::to_json_list(store_.messages(kOtherPeer)).size(),
            store::ListSpill::kPieceBytes);
  struct Budget {
    ~Budget() { store::ListSpill::set_budget(store::kListSpillBudget); }
  } budget;
  // Holds what a case keeps until its lists have been read.
  std::vector<std::unique_ptr<store::JsonList>> kept;
  struct Case {
    std::string name;
    std::function<void()> between;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, true},
      {"a transfer changed", [&] { store_.save_transfer(transfer("t1", TransferStatus::failed)); },
       true},
      {"a message stored, another peer's oldest making room",
       [&] { store_.insert_message(message("m-new", "hi", MessageStatus::sent)); }, false},
      {"a row changed by another connection",
       [&] {
         store::Database::open(dir_.path() / "tavorin.sqlite3")
             ->execute("UPDATE messages SET value=replace(value, 'www', 'vvv') WHERE id='a9'");
       },
       false},
      {"the text cut to make room for another",
       [&] {
         store::ListSpill::set_budget(store::ListSpill::kPieceBytes);
         kept.push_back(on_runtime(store::messages_list(store_, kOtherPeer)));
         store::ListSpill::set_budget(store::kListSpillBudget);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = protocol::to_json_list(store_.messages(kPeer));
    auto first = on_runtime(store::messages_list(store_, kPeer));
    const auto spills = store::ListSpill::open_count();
    const auto bytes = store::ListSpill::bytes();
    c.between();
    const auto between_spills = store::ListSpill::open_count() - spills;
    auto second = on_runtime(store::messages_list(store_, kPeer));
    EXPECT_EQ(store::ListSpill::open_count() - spills - between_spills, c.shared ? 0u : 1u);
    if (c.shared) {
      EXPECT_EQ(store::ListSpill::bytes(), bytes);
    }

    // A shared text: each reader at its own place.
    std::optional<std::string> head;
    if (c.shared) head = on_runtime(first->next());
    EXPECT_TRUE(joined(pieces_of(*second)) == protocol::to_json_list(store_.messages(kPeer)));
    if (c.shared) {
      EXPECT_TRUE(*head + joined(pieces_of(*first)) == before);
    }
    first.reset();
    second.reset();
    kept.clear();
    settle();
    EXPECT_EQ(store::ListSpill::open_count(), 0u);
  }
}

// The io_context's executor, but one call on the store's worker, once armed,
// holds the worker after handing the work over (as when its thread is slow to
// go on) until at most one store handle is left: the caller has resumed and
// let go of all of its own before the worker destroys the job it delivered.
class HoldingWorker {
 public:
  struct Hold {
    std::thread::id worker;
    std::weak_ptr<const void> watch;
    std::atomic<bool> armed{false};
  };

  HoldingWorker(boost::asio::io_context::executor_type inner, std::shared_ptr<Hold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return inner_.context();
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  HoldingWorker require(boost::asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    // Decided before the work goes: the work it hands over may arm it.
    const bool held = std::this_thread::get_id() == hold_->worker && hold_->armed.exchange(false);
    boost::asio::require(inner_, boost::asio::execution::blocking.never)
        .execute(std::forward<F>(f));
    if (!held) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hold_->watch.use_count() > 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  bool operator==(const HoldingWorker& other) const noexcept {
    return inner_ == other.inner_ && hold_ == other.hold_;
  }
  bool operator!=(const HoldingWorker& other) const noexcept { return !(*this == other); }

 private:
  boost::asio::io_context::executor_type inner_;
  std::shared_ptr<Hold> hold_;
};

// A list's jobs run on the store's worker, which destroys each job after
// handing its outcome over. A caller that let go of every handle of its own
// by then leaves the job's as the last: it must not hold one, or the worker
// would join itself. The list read from a text written already is answered
// by that one job, so nothing else holds the store meanwhile.
TEST(HistoryLists, TheLastStoreHandleNeverGoesOnTheWorker) {
  TempDir dir;
  auto hold = std::make_shared<HoldingWorker::Hold>();
  std::optional<store::Store> opened = store::Store::open(dir.path() / "tavorin.sqlite3");
  opened->insert_message(message("m1"));
  hold->worker = opened->run([](store::Session&) { return std::this_thread::get_id(); });
  hold->watch = opened->watch();
  boost::asio::io_context io;
  // The executor counts no work of its own: the io_context runs until the end.
  auto work = boost::asio::make_work_guard(io);
  std::exception_ptr failure;
  boost::asio::co_spawn(
      HoldingWorker(io.get_executor(), hold),
      [&hold, store = std::move(*opened)]() mutable -> boost::asio::awaitable<void> {
        auto first = co_await store::messages_list(store, kPeer);
        hold->armed = true;
        auto second = co_await store::messages_list(std::move(store), kPeer);
        EXPECT_EQ(store::ListSpill::open_count(), 1u) << "the second reads the first's text";
        second.reset();
        first.reset();
      },
      [&](std::exception_ptr e) {
        failure = e;
        work.reset();
      });
  opened.reset();
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_FALSE(hold->armed) << "the worker was held";
  // Where the job kept a handle, the worker drops the last one once it goes
  // on, and the process ends there (the worker cannot join itself).
  for (int i = 0; i < 5000 && !hold->watch.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(hold->watch.expired());
}

// The spills' files share one budget: a list that needs room cuts the whole
// spills whose readers took a piece longest ago, and only those; a text of
// one piece takes no file. Each list is asked for at a state of its own, so
// none reads another's text.
TEST_F(HistoryTest, SpillsPastTheBudgetCutTheIdlestReader) {
  struct Budget {
    Budget() { store::ListSpill::set_budget(8 * store::ListSpill::kPieceBytes); }
    ~Budget() { store::ListSpill::set_budget(store::kListSpillBudget); }
  } budget;
  fill_messages(10, message("x", "short", MessageStatus::sent), "s");
  fill_messages(
      6'000,
      message("x", std::string(500, 'w'), MessageStatus::sent, Direction::outgoing, kOtherPeer),
      "o");
  const std::string long_text = protocol::to_json_list(store_.messages(kOtherPeer));
  ASSERT_GT(long_text.size(), 3 * store::ListSpill::kPieceBytes);
  ASSERT_LT(long_text.size(), 4 * store::ListSpill::kPieceBytes);

  auto short_list = on_runtime(store::messages_list(store_, kPeer));
  EXPECT_EQ(store::ListSpill::bytes(), 0u);
  auto idle = on_runtime(store::messages_list(store_, kOtherPeer));
  next_state();
  auto reading = on_runtime(store::messages_list(store_, kOtherPeer));
  EXPECT_EQ(store::ListSpill::bytes(), 2 * long_text.size());
  const std::string first = *on_runtime(reading->next());
  next_state();
  auto third = on_runtime(store::messages_list(store_, kOtherPeer));
  EXPECT_LE(store::ListSpill::bytes(), 8 * store::ListSpill::kPieceBytes);

  EXPECT_EQ(error_of([&] { on_runtime(idle->next()); }), store::kListCut);
  EXPECT_TRUE(first + joined(pieces_of(*reading)) == long_text);
  EXPECT_TRUE(joined(pieces_of(*third)) == long_text);
  EXPECT_EQ(joined(pieces_of(*short_list)), protocol::to_json_list(store_.messages(kPeer)));

  // A list longer than the whole budget still answers, once nothing else is left.
  store::ListSpill::set_budget(store::ListSpill::kPieceBytes);
  next_state();
  EXPECT_TRUE(joined(pieces_of(*on_runtime(store::messages_list(store_, kOtherPeer)))) ==
              long_text);
  short_list.reset();
  idle.reset();
  reading.reset();
  third.reset();
  settle();
  EXPECT_EQ(store::ListSpill::open_count(), 0u);
  EXPECT_EQ(store::ListSpill::bytes(), 0u);
}

// The snapshot's own files and the spill's are not handed to a program the
// agent starts.
TEST_F(HistoryTest, ListFilesAreCloseOnExec) {
  // Every descriptor of the process whose target names `part`.
  const auto close_on_exec = [](const std::string& part) {
    std::map<int, bool> flags;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (ec || target.string().find(part) == std::string::npos) continue;
      const int n = std::stoi(fd.path().filename().string());
      const int f = ::fcntl(n, F_GETFD);
      if (f >= 0) flags[n] = (f & FD_CLOEXEC) != 0;
    }
    return flags;
  };
  const auto before = close_on_exec("tavorin.sqlite3");
  const auto during = store_.run([&](store::Session& s) {
    auto snapshot = store::ListSnapshot::transfers(s);
    return close_on_exec("tavorin.sqlite3");
  });
  EXPECT_GT(during.size(), before.size());
  for (const auto& [fd, cloexec] : during) EXPECT_TRUE(cloexec) << "descriptor " << fd;

  fill_transfers(6'000, transfer("t", TransferStatus::completed), "t");
  auto list = on_runtime(store::transfers_list(store_));
  ASSERT_GT(list->length(), store::ListSpill::kPieceBytes);
  const auto spill = close_on_exec(dir_.path().string() + "/#");
  EXPECT_EQ(spill.size(), 1u);
  for (const auto& [fd, cloexec] : spill) EXPECT_TRUE(cloexec) << "descriptor " << fd;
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
