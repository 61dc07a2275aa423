// Opening, key-value rows, lists, transactions and database errors.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>

#include "fixture.hpp"
#include "store/room.hpp"
#include "store/schema.hpp"

namespace store_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

// Lists every schema object that has SQL text, as "type name: sql" and ordered by name. Automatic
// indexes have NULL sql, so they are left out.
std::vector<std::string> schema_rows(const store::Store& s) {
  return s.run([](store::Session& session) {
    std::vector<std::string> rows;
    auto st = session.db().prepare(
        "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER "
        "BY name");
    while (st.step()) rows.emplace_back(st.text(0));
    return rows;
  });
}

// The first open creates the whole schema. A second open of the same file finds exactly the same
// rows and keeps the data written in between.
TEST(StoreOpen, CreatesTheSchemaOnceAndKeepsItOnReopen) {
  // Pins the schema script's length, so any edit to the script shows up here and these
  // expectations get checked again.
  EXPECT_EQ(store::kSchemaScript.size(), 1115u);
  TempDir dir;
  const auto path = dir.path() / "tavorin.sqlite3";
  std::vector<std::string> first;
  {
    auto s = store::Store::open(path);
    first = schema_rows(s);
    s.put("device", protocol::Device{kPeer, "laptop", "macos"});
  }
  std::vector<std::string> triggers;
  std::vector<std::string> others;
  // Splits the schema rows at the "trigger " prefix: the triggers are checked per table below, and
  // everything else must match the list exactly.
  for (const auto& row : first) (row.starts_with("trigger ") ? triggers : others).push_back(row);
  EXPECT_THAT(
      others,
      ElementsAre(
          "table kv: CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "table messages: CREATE TABLE messages (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value "
          "TEXT NOT NULL)",
          "index messages_open: CREATE INDEX messages_open ON messages(peer) WHERE CASE WHEN "
          "json_valid(value) THEN json_extract(value,'$.direction')='outgoing' AND "
          "json_extract(value,'$.status') IN ('pending','sending') ELSE 1 END",
          "index messages_peer: CREATE INDEX messages_peer ON messages(peer)",
          "index messages_room: CREATE INDEX messages_room ON messages(peer, (CASE WHEN "
          "json_valid(value) THEN json_extract(value,'$.direction')='incoming' OR "
          "json_extract(value,'$.status') IN ('sent','failed') END))",
          "table peer_counts: CREATE TABLE peer_counts (kind TEXT NOT NULL, peer TEXT NOT NULL, "
          "rows INTEGER NOT NULL, PRIMARY KEY (kind, peer))",
          "index peer_counts_rows: CREATE INDEX peer_counts_rows ON peer_counts(kind, rows)",
          "table removed_transfers: CREATE TABLE removed_transfers (id TEXT PRIMARY KEY, peer TEXT "
          "NOT NULL, direction TEXT NOT NULL, status TEXT NOT NULL, offset_bytes INTEGER NOT NULL)",
          "index removed_transfers_peer: CREATE INDEX removed_transfers_peer ON "
          "removed_transfers(peer)",
          "table transfers: CREATE TABLE transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value "
          "TEXT NOT NULL)",
          "index transfers_finished: CREATE INDEX transfers_finished ON transfers((CASE WHEN "
          "json_valid(value) THEN json_extract(value,'$.status') IN "
          "('completed','rejected','cancelled') END))",
          "index transfers_flushed: CREATE INDEX transfers_flushed ON transfers(peer) WHERE CASE "
          "WHEN json_valid(value) THEN NOT (json_extract(value,'$.direction')='outgoing' AND "
          "(json_extract(value,'$.status') IN ('completed','rejected') OR "
          "(json_extract(value,'$.status')='failed' AND json_extract(value,'$.failure_kind') IS "
          "NOT 'source_unavailable'))) ELSE 1 END",
          "index transfers_open: CREATE INDEX transfers_open ON transfers(peer) WHERE CASE WHEN "
          "json_valid(value) THEN json_extract(value,'$.status') IN "
          "('offered','awaiting_accept','transferring','paused') ELSE 1 END",
          "index transfers_peer: CREATE INDEX transfers_peer ON transfers(peer)",
          "index transfers_room: CREATE INDEX transfers_room ON transfers(peer, (CASE WHEN "
          "json_valid(value) THEN json_extract(value,'$.status') IN "
          "('completed','rejected','cancelled','failed') END))",
          "table trust: CREATE TABLE trust (id TEXT PRIMARY KEY, value TEXT NOT NULL)",
          "table uploads: CREATE TABLE uploads (id TEXT PRIMARY KEY, size INTEGER NOT NULL)"));
  // Each counted table has the same three triggers, for its own kind.
  for (const auto& [table, kind] : {std::pair{"messages", "messages"},
                                    {"transfers", "transfers"},
                                    {"removed_transfers", "removed"}}) {
    // Copied into std::string so that the + chains below concatenate strings rather than add to
    // char pointers.
    const std::string t = table;
    const std::string k = kind;
    EXPECT_THAT(
        triggers,
        IsSupersetOf(
            {"trigger " + t + "_count_in: CREATE TRIGGER " + t + "_count_in AFTER INSERT ON " + t +
                 " BEGIN INSERT INTO peer_counts VALUES ('" + k +
                 "', new.peer, 1) ON CONFLICT(kind, peer) DO UPDATE SET rows=rows+1; END",
             "trigger " + t + "_count_out: CREATE TRIGGER " + t + "_count_out AFTER DELETE ON " +
                 t + " BEGIN UPDATE peer_counts SET rows=rows-1 WHERE kind='" + k +
                 "' AND peer=old.peer; DELETE FROM peer_counts WHERE kind='" + k +
                 "' AND peer=old.peer AND rows<=0; END",
             "trigger " + t + "_count_move: CREATE TRIGGER " + t +
                 "_count_move AFTER UPDATE OF peer ON " + t +
                 " WHEN new.peer IS NOT old.peer BEGIN UPDATE peer_counts SET rows=rows-1 WHERE "
                 "kind='" +
                 k + "' AND peer=old.peer; DELETE FROM peer_counts WHERE kind='" + k +
                 "' AND peer=old.peer AND rows<=0; INSERT INTO peer_counts VALUES ('" + k +
                 "', new.peer, 1) ON CONFLICT(kind, peer) DO UPDATE SET rows=rows+1; END"}));
  }
  // Three counted tables with three triggers each make 9, so no other trigger, such as one left by
  // an earlier release, is present.
  EXPECT_EQ(triggers.size(), 9u);
  auto again = store::Store::open(path);
  EXPECT_EQ(schema_rows(again), first);
  EXPECT_EQ(again.get<protocol::Device>("device"), (protocol::Device{kPeer, "laptop", "macos"}));
  // The spool path is placed beside the database file. Opening the store does not create the spool
  // directory.
  EXPECT_EQ(again.spool(), dir.path() / "spool");
  EXPECT_FALSE(std::filesystem::exists(again.spool()));
}

// The rows each peer holds of each kind, as the triggers keep them and as
// counted afresh.
std::vector<std::string> peer_counts(const store::Store& s) {
  // Rows before the "--" marker are the kept counts and rows after it are the fresh counts. Both
  // are ordered by kind and peer, so the two halves are equal exactly when the kept counts are
  // right.
  return s.run([](store::Session& session) {
    std::vector<std::string> rows;
    auto kept = session.db().prepare(
        "SELECT kind || ' ' || peer || ' ' || rows FROM peer_counts ORDER BY kind, peer");
    while (kept.step()) rows.emplace_back(kept.text(0));
    rows.emplace_back("--");
    auto counted = session.db().prepare(
        "SELECT kind || ' ' || peer || ' ' || COUNT(*) FROM (SELECT 'messages' AS kind, peer FROM "
        "messages UNION ALL SELECT 'removed', peer FROM removed_transfers UNION ALL SELECT "
        "'transfers', peer FROM transfers) GROUP BY kind, peer ORDER BY kind, peer");
    while (counted.step()) rows.emplace_back(counted.text(0));
    return rows;
  });
}

// A file of an earlier release (without the room indexes, with the one that
// held every peer's finished messages together, and with the last release's
// counts of messages and transfers together) gains the room indexes and the
// counts per kind at its next open, rows unchanged; the old counts and their
// triggers go, so the next write does not meet a trigger whose table is gone.
// A file that lost a trigger gets the counts again.
TEST(StoreOpen, AnEarlierFileIsBroughtUpToDate) {
  TempDir dir;
  const auto path = dir.path() / "tavorin.sqlite3";
  const std::string row = protocol::to_json(message("m1", "hi", MessageStatus::sent));
  {
    // Database::open goes around Store::open, so no upgrade runs. The file gets the current script
    // plus the objects of the earlier release.
    auto db = store::Database::open(path);
    db->execute(std::string(store::kSchemaScript).c_str());
    // The old objects: the messages_finished index, plus the single peer_rows table and its two
    // triggers, which count messages and transfers together.
    db->execute(
        "CREATE INDEX messages_finished ON messages((CASE WHEN json_valid(value) THEN "
        "json_extract(value,'$.direction')='incoming' OR json_extract(value,'$.status') IN "
        "('sent','failed') END));"
        "CREATE TABLE removed_transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, direction TEXT "
        "NOT NULL, status TEXT NOT NULL, offset_bytes INTEGER NOT NULL);"
        "CREATE TABLE peer_rows (peer TEXT PRIMARY KEY, rows INTEGER NOT NULL);"
        "CREATE INDEX peer_rows_rows ON peer_rows(rows);"
        "CREATE TRIGGER messages_peer_in AFTER INSERT ON messages BEGIN INSERT INTO peer_rows "
        "VALUES (new.peer, 1) ON CONFLICT(peer) DO UPDATE SET rows=rows+1; END;"
        "CREATE TRIGGER transfers_peer_out AFTER DELETE ON transfers BEGIN UPDATE peer_rows SET "
        "rows=rows-1 WHERE peer=old.peer; DELETE FROM peer_rows WHERE peer=old.peer AND "
        "rows<=0; END;");
    // Rows are written after the old triggers exist. m2 and t1 hold '{}', whose status and
    // direction are missing, so the room expressions see NULL for them.
    db->execute(("INSERT INTO messages VALUES ('m1', '" + kPeer + "', '" + row + "');" +
                 "INSERT INTO messages VALUES ('m2', '" + kPeer + "', '{}');" +
                 "INSERT INTO transfers VALUES ('t1', '" + kOtherPeer + "', '{}');" +
                 "INSERT INTO removed_transfers VALUES ('r1', '" + kOtherPeer +
                 "', 'incoming', 'failed', 0);")
                    .c_str());
  }
  {
    auto s = store::Store::open(path);
    EXPECT_EQ(protocol::to_json(s.message("m1")), row);
    // Returns the query plan's detail column (column 3 of EXPLAIN QUERY PLAN), one line per step,
    // so the tests can check which index a query uses.
    const auto plan = [&](std::string_view query) {
      return s.run([&](store::Session& session) {
        auto st = session.db().prepare("EXPLAIN QUERY PLAN " + std::string(query));
        std::string out;
        while (st.step()) out += std::string(st.text(3)) + "\n";
        return out;
      });
    };
    // A room query by peer and the finished-message expression must use the new messages_room
    // index.
    EXPECT_THAT(plan("SELECT rowid FROM messages WHERE peer='p' AND " TAVORIN_FINISHED_MESSAGE
                     "=1 ORDER BY rowid"),
                HasSubstr("USING INDEX messages_room"));
    EXPECT_THAT(plan("SELECT rowid FROM transfers WHERE peer='p' AND " TAVORIN_FINAL_TRANSFER
                     "=1 ORDER BY rowid"),
                HasSubstr("USING INDEX transfers_room"));
    // After the upgrade, neither the old index nor the old count table or its triggers remain.
    EXPECT_THAT(schema_rows(s), Not(Contains(HasSubstr("messages_finished"))));
    EXPECT_THAT(schema_rows(s), Not(Contains(HasSubstr("peer_rows"))));
    // The rebuilt counts are per kind, with two messages for kPeer and one removed and one
    // transfer row for kOtherPeer, and they match a fresh count.
    EXPECT_THAT(peer_counts(s),
                ElementsAre("messages " + kPeer + " 2", "removed " + kOtherPeer + " 1",
                            "transfers " + kOtherPeer + " 1", "--", "messages " + kPeer + " 2",
                            "removed " + kOtherPeer + " 1", "transfers " + kOtherPeer + " 1"));
    // Deleting t1 would fire the old transfers_peer_out trigger, which writes to the dropped
    // peer_rows table. This write and the insertion after it must succeed.
    s.run([](store::Session& session) {
      session.db().execute("DELETE FROM transfers WHERE id='t1';");
    });
    s.insert_message(message("m3", "again", MessageStatus::sent));
  }
  {
    auto db = store::Database::open(path);
    // With transfers_count_in dropped, t2 goes in without being counted, so the kept counts no
    // longer match the rows.
    db->execute("DROP TRIGGER transfers_count_in; INSERT INTO transfers VALUES ('t2', 'p', '{}');");
  }
  auto s = store::Store::open(path);
  // The next open finds the missing trigger and rebuilds the counts. They now show t2 for peer p,
  // the three messages, and no t1.
  EXPECT_THAT(
      peer_counts(s),
      ElementsAre("messages " + kPeer + " 3", "removed " + kOtherPeer + " 1", "transfers p 1", "--",
                  "messages " + kPeer + " 3", "removed " + kOtherPeer + " 1", "transfers p 1"));
}

TEST_F(StoreTest, ConnectionSettingsAreInEffect) {
  auto pragma = [&](const char* name) {
    return store_.run([&](store::Session& s) {
      auto st = s.db().prepare(std::string("PRAGMA ") + name);
      st.step();
      return std::string(st.text(0));
    });
  };
  // WAL journal, FULL sync and enforced foreign keys are checked on a connection the store itself
  // hands to a job.
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("synchronous"), "2");  // FULL
  EXPECT_EQ(pragma("foreign_keys"), "1");
  // The wait for locks held elsewhere is the store's own handler, not
  // SQLite's timeout (lock_test.cpp).
}

// Every open descriptor that points into the test directory must carry FD_CLOEXEC, so a child
// started with exec does not inherit the database files.
TEST_F(StoreTest, EveryDatabaseFileIsCloseOnExec) {
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Keeps only links whose target starts with the test directory's path; unreadable links are
    // skipped.
    if (ec || target.string().find(dir_.path().string()) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++checked;
  }
  // At least one descriptor must match, or the loop would have checked nothing.
  EXPECT_GE(checked, 1);
}

TEST(StoreOpen, BareFileNamePutsTheSpoolInTheWorkingDirectory) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  // The working directory is changed only for the open and restored straight after. The store
  // keeps the relative "." as the spool's parent.
  std::filesystem::current_path(dir.path());
  auto s = store::Store::open("tavorin.sqlite3");
  std::filesystem::current_path(before);
  EXPECT_EQ(s.spool(), std::filesystem::path(".") / "spool");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tavorin.sqlite3"));
}

TEST(StoreOpen, UnopenableFileFailsWithTheDatabaseError) {
  TempDir dir;
  // Code 14 is SQLite's CANTOPEN, raised because the parent directory does not exist. The message
  // keeps SQLite's code and text.
  EXPECT_EQ(error_of([&] { store::Store::open(dir.path() / "missing" / "tavorin.sqlite3"); }),
            "error returned from database: (code: 14) unable to open database file");
}

TEST_F(StoreTest, KeyValueRows) {
  EXPECT_EQ(store_.get<protocol::Settings>("settings"), std::nullopt);
  store_.put("settings", protocol::Settings{"/tmp/a", 1});
  store_.put("settings", protocol::Settings{"/tmp/b", 2});
  // A second put under the same key replaces the row rather than adding one.
  EXPECT_EQ(store_.get<protocol::Settings>("settings"), (protocol::Settings{"/tmp/b", 2}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv"), 1);
  // The stored JSON text has the fields in this order.
  EXPECT_EQ(store_.get_json("settings"), R"({"download_dir":"/tmp/b","max_file_size":2})");
  // A value whose field has the wrong type makes get throw a JSON error that gives its position.
  sql("UPDATE kv SET value='{\"download_dir\":1}' WHERE key='settings'");
  EXPECT_THAT(error_of([&] { store_.get<protocol::Settings>("settings"); }),
              HasSubstr("line 1 column"));
}

TEST_F(StoreTest, KeyValueTextIsBoundWithItsLength) {
  // An embedded NUL must neither cut the key nor the value.
  const std::string key("a\0b", 3);
  store_.put(key, protocol::Device{kPeer, std::string("x\0y", 3), "macos"});
  // A lookup by "a" finds nothing, which shows that the stored key was not cut at the NUL byte.
  EXPECT_EQ(store_.get<protocol::Device>("a"), std::nullopt);
  EXPECT_EQ(store_.get<protocol::Device>(key)->name, std::string("x\0y", 3));
}

TEST_F(StoreTest, ListsKeepInsertionOrderAndFailWholeOnOneBadRow) {
  EXPECT_TRUE(store_.trusts().empty());
  EXPECT_TRUE(store_.all_messages().empty());
  store_.insert_message(message("m2"));
  store_.insert_message(message("m1"));
  auto saved = message("m2", "hello", MessageStatus::sent);
  store_.save_message(saved);  // an update keeps the row's place
  auto ids = [](const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  // Lists follow insertion order, so m2 stays first even though it was saved after m1 was
  // inserted.
  EXPECT_THAT(ids(store_.all_messages()), ElementsAre("m2", "m1"));
  // One row that fails to parse makes the whole list call throw, both for all messages and for one
  // peer's messages; no partial list is returned.
  sql("INSERT INTO messages VALUES ('bad', '" + kPeer + "', '{\"id\":')");
  EXPECT_THAT(error_of([&] { store_.all_messages(); }), HasSubstr("line 1 column"));
  EXPECT_THAT(error_of([&] { store_.messages(kPeer); }), HasSubstr("line 1 column"));
  sql("INSERT INTO trust VALUES ('x', 'not json')");
  EXPECT_THAT(error_of([&] { store_.trusts(); }), HasSubstr("line 1 column"));
}

// Throwing inside a job while a Transaction is open undoes both the insertion and the deletion.
// The next job then starts with no transaction.
TEST_F(StoreTest, FailedTransactionLeavesNothingAndTheNextOneWorks) {
  store_.reserve_upload("u1", 10);
  // The insert runs, then the commit never comes: the job fails after it.
  EXPECT_EQ(error_of([&] {
              store_.run([](store::Session& s) {
                store::Transaction tx(s.db());
                s.db().prepare("INSERT INTO uploads VALUES ('u2', 5)").run();
                s.db().prepare("DELETE FROM uploads WHERE id='u1'").run();
                throw tavorin::Error("stop");
              });
            }),
            "stop");
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE id='u1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads WHERE id='u2'"), 0);
  EXPECT_FALSE(store_.run([](store::Session& s) { return s.db().in_transaction(); }));
  // Once the failed job is over, the reservation u1 can still be finished into a transfer.
  store_.finish_upload(transfer("u1", TransferStatus::awaiting_accept, Direction::outgoing, 10));
  EXPECT_TRUE(store_.transfer_exists("u1"));
}

// A commit that fails must still end the transaction, or the next job would run inside it.
TEST_F(StoreTest, FailedCommitIsRolledBack) {
  // A deferred foreign key violation is only reported by COMMIT, which then
  // leaves the transaction open.
  sql("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  auto error = error_of([&] {
    store_.run([](store::Session& s) {
      store::Transaction tx(s.db());
      s.db().prepare("INSERT INTO child VALUES (7)").run();
      tx.commit();
    });
  });
  // Code 787 is SQLite's extended FOREIGN KEY constraint code, reported by COMMIT for the deferred
  // key.
  EXPECT_THAT(error, StartsWith("error returned from database: (code: 787) FOREIGN KEY"));
  EXPECT_FALSE(store_.run([](store::Session& s) { return s.db().in_transaction(); }));
  // The child row is gone and the next write works, so the transaction was rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM child"), 0);
  store_.reserve_upload("u1", 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 1);
}

TEST_F(StoreTest, DuplicateKeyGivesTheExtendedCode) {
  auto t = transfer("t1", TransferStatus::awaiting_accept, Direction::outgoing, 10);
  // reserve already wrote transfer t1, so finish_upload's insertion of t1 meets the primary key.
  store_.reserve(t);
  store_.reserve_upload("t1", 10);
  // 1555 is SQLite's extended PRIMARY KEY code, kept in the message rather than the plain 19.
  EXPECT_EQ(error_of([&] { store_.finish_upload(t); }),
            "error returned from database: (code: 1555) UNIQUE constraint failed: transfers.id");
  // The failed finish leaves the upload reservation in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 1);
}

// The row counts the history limits use are kept beside the connection's
// writes; after each kind of write they must still be what COUNT(*) says.
TEST_F(StoreTest, KeptRowCountsFollowEveryKindOfWrite) {
  using Counted = store::Database::Counted;
  // `rows` runs one statement. `failing` runs one that must throw a UNIQUE error, and the error is
  // caught so the case can go on.
  const auto rows = [](store::Session& s, const char* sql) { s.db().prepare(sql).run(); };
  const auto failing = [](store::Session& s, const char* sql) {
    EXPECT_THAT(error_of([&] { s.db().prepare(sql).run(); }), HasSubstr("UNIQUE"));
  };
  // Two new rows, then the existing 'm1': the statement fails after writing one.
  const char* two_then_conflict =
      "INSERT INTO messages SELECT column1, 'p', '{}' FROM (VALUES ('x1'),('x2'),('m1'))";
  // Each case is one kind of write, run as a store job against the same starting rows.
  struct Case {
    const char* label;
    std::function<void(store::Session&)> write;
  } cases[] = {
      {"store insertion", [](store::Session& s) { s.insert_message(message("m9")); }},
      {"store upload reservation", [](store::Session& s) { s.reserve_upload("u9", 1); }},
      {"upsert of an existing row",
       [](store::Session& s) { s.reserve(transfer("t1", TransferStatus::transferring)); }},
      {"delete with WHERE",
       [&](store::Session& s) { rows(s, "DELETE FROM messages WHERE id='m2'"); }},
      {"row moved to another peer",
       [&](store::Session& s) { rows(s, "UPDATE messages SET peer='q' WHERE id='m1'"); }},
      {"committed transaction",
       [&](store::Session& s) {
         store::Transaction tx(s.db());
         rows(s, "INSERT INTO messages VALUES ('m8','p','{}')");
         rows(s, "DELETE FROM transfers WHERE id='t2'");
         rows(s, "DELETE FROM removed_transfers WHERE id='r1'");
         tx.commit();
       }},
      {"rolled-back transaction",
       [&](store::Session& s) {
         // The Transaction is destroyed without commit, so all four writes are rolled back and the
         // kept counts must return to their earlier values.
         store::Transaction tx(s.db());
         rows(s, "INSERT INTO messages VALUES ('m7','p','{}')");
         rows(s, "INSERT INTO uploads VALUES ('u7', 1)");
         rows(s, "DELETE FROM transfers WHERE id='t1'");
         rows(s, "INSERT INTO removed_transfers VALUES ('r7','p','incoming','failed',0)");
       }},
      {"failed statement outside a transaction",
       [&](store::Session& s) { failing(s, two_then_conflict); }},
      {"failed statement, transaction committed",
       [&](store::Session& s) {
         // The failed statement undoes only its own two rows. The reservation u6 before it is
         // still committed.
         store::Transaction tx(s.db());
         rows(s, "INSERT INTO uploads VALUES ('u6', 1)");
         failing(s, two_then_conflict);
         tx.commit();
       }},
      {"delete without WHERE", [&](store::Session& s) { rows(s, "DELETE FROM transfers"); }},
      {"store deletion of every upload", [](store::Session& s) { s.release_all_uploads(); }},
      {"another connection's commit",
       [&](store::Session&) {
         // A second connection writes outside the store, so the store's kept counts have to follow
         // commits it did not make itself.
         auto other = store::Database::open(dir_.path() / "tavorin.sqlite3");
         other->prepare("INSERT INTO messages VALUES ('elsewhere','p','{}')").run();
         other->prepare("DELETE FROM uploads").run();
         other->prepare("INSERT INTO removed_transfers VALUES ('r8','q','incoming','failed',0)")
             .run();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case starts from the same rows: 3 messages, 2 uploads, 1 removed transfer and 2
    // transfers.
    sql("DELETE FROM messages; DELETE FROM transfers; DELETE FROM uploads;"
        "DELETE FROM removed_transfers;"
        "INSERT INTO messages VALUES ('m1','p','{}'),('m2','p','{}'),('m3','p','{}');"
        "INSERT INTO uploads VALUES ('u1', 1),('u2', 2);"
        "INSERT INTO removed_transfers VALUES ('r1','p','incoming','failed',0);");
    store_.reserve(transfer("t1"));
    store_.reserve(transfer("t2"));
    // Each kept count is read once before the write, so the values compared afterwards are ones
    // that had to follow the write.
    store_.run([&](store::Session& s) {
      for (auto t : {Counted::messages, Counted::transfers, Counted::uploads, Counted::removed})
        s.db().rows(t);
    });
    store_.run(c.write);
    // Kept and counted, per table; compared here, where the trace is.
    const auto both = store_.run([](store::Session& s) {
      std::vector<std::pair<int64_t, int64_t>> out;
      const std::pair<Counted, const char*> tables[] = {
          {Counted::messages, "SELECT COUNT(*) FROM messages"},
          {Counted::transfers, "SELECT COUNT(*) FROM transfers"},
          {Counted::uploads, "SELECT COUNT(*) FROM uploads"},
          {Counted::removed, "SELECT COUNT(*) FROM removed_transfers"}};
      for (const auto& [table, sql] : tables) {
        const int64_t kept = s.db().rows(table);
        auto st = s.db().prepare(sql);
        st.step();
        out.emplace_back(kept, st.int64(0));
      }
      return out;
    });
    for (const auto& [kept, counted] : both) EXPECT_EQ(kept, counted);
    // The per-peer counts the triggers keep, likewise.
    const auto per_peer = peer_counts(store_);
    // The kept per-peer counts before "--" must equal the fresh counts after it.
    const auto split = std::find(per_peer.begin(), per_peer.end(), "--");
    EXPECT_EQ(std::vector(per_peer.begin(), split), std::vector(split + 1, per_peer.end()));
  }
}

TEST_F(StoreTest, CallFromInsideAJobIsRefused) {
  // A copy of the store used from inside one of its own jobs is refused with an error.
  auto copy = store_;
  EXPECT_THAT(error_of([&] { store_.run([&](store::Session&) { copy.trusts(); }); }),
              HasSubstr("inside a store job"));
}

}  // namespace
}  // namespace store_test

namespace store_test {
namespace {

TEST_F(StoreTest, ATransactionLeftOpenByAJobIsRolledBack) {
  // The sql helper runs a job that begins a transaction and never ends it. The next job finds no
  // open transaction and no u row.
  sql("BEGIN; INSERT INTO uploads VALUES ('u', 1);");
  EXPECT_FALSE(store_.run([](store::Session& s) { return s.db().in_transaction(); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 0);
}

}  // namespace
}  // namespace store_test
