// A crash in the middle of an insertion that makes room: a child process is
// ended at the k-th step of SQLite's virtual machine inside the insertion, for
// every k of an uninterrupted run; after each, a fresh open finds either all of
// the old rows or the whole new state, never rows deleted without the new one.
// Processes are forked while the test runs no other thread (every store is
// closed before a fork).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "fixture.hpp"

namespace store_test {
namespace {

constexpr int kCrashed = 86;

// The child's crash point: set before the insertion, counted by every
// connection the child opens.
std::atomic<long> steps_left{-1};

int count_step(void*) {
  if (steps_left.load() < 0) return 0;
  if (steps_left.fetch_sub(1) == 0) ::_exit(kCrashed);
  return 0;
}

extern "C" int arm_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, 1, count_step, nullptr);
  return SQLITE_OK;
}

struct Case {
  std::string name;
  std::function<void(const store::Store&)> seed;    // up to the limit, oldest finished first
  std::function<void(const store::Store&)> insert;  // the insertion that makes room
  std::string oldest;                               // the row that makes room
  std::string added;                                // the new row
  std::string table;
};

int64_t rows(const store::Store& s, const std::string& table, const std::string& id = "") {
  return s.run([&](store::Session& session) {
    auto st = session.db().prepare("SELECT COUNT(*) FROM " + table +
                                   (id.empty() ? "" : " WHERE id='" + id + "'"));
    st.step();
    return st.int64(0);
  });
}

void sql(const store::Store& s, const std::string& script) {
  s.run([&](store::Session& session) { session.db().execute(script.c_str()); });
}

std::string bulk(const std::string& table, int n, const std::string& value) {
  return "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
         std::to_string(n) + ") INSERT INTO " + table + " SELECT 'bulk'||i, '" + kPeer + "', '" +
         value + "' FROM n; COMMIT;";
}

std::vector<Case> cases() {
  return {
      {"message",
       [](const store::Store& s) {
         s.insert_message(message("oldest", "a", MessageStatus::sent));
         sql(s, bulk("messages", 99'999,
                     protocol::to_json(message("x", "b", MessageStatus::pending))));
       },
       [](const store::Store& s) { EXPECT_EQ(s.insert_message(message("new")), 1); },
       "oldest", "new", "messages"},
      {"transfer",
       [](const store::Store& s) {
         sql(s, "INSERT INTO transfers VALUES ('oldest', '" + kPeer + "', '" +
                    protocol::to_json(transfer("oldest", TransferStatus::completed)) + "')");
         sql(s, bulk("transfers", 9'999,
                     protocol::to_json(transfer("x", TransferStatus::failed))));
       },
       [](const store::Store& s) {
         const auto outcome = s.receive_offer(transfer("new"), 1'000, false);
         EXPECT_TRUE(outcome && outcome->removed == 1);
       },
       "oldest", "new", "transfers"},
  };
}

TEST(RoomCrash, EachCrashLeavesTheOldRowsOrTheNewState) {
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(arm_connection)), SQLITE_OK);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "tavorin.sqlite3";
    int64_t limit = 0;
    {
      auto s = store::Store::open(path);
      c.seed(s);
      limit = rows(s, c.table);
    }
    bool done = false;
    long old_states = 0;
    // Every step at first, where the room is made and the row written; then
    // in strides through the offer's read of every row, which comes after.
    for (long k = 0; !done && k < 1'000'000; k += k < 400 ? 1 : 499) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto s = store::Store::open(path);
        steps_left = k;
        c.insert(s);
        steps_left = -1;
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 1) << "the insertion failed at k=" << k;
      done = WEXITSTATUS(status) == 0;
      if (!done) {
        ASSERT_EQ(WEXITSTATUS(status), kCrashed);
      }
      // A crash after the commit may already find the new state.
      auto s = store::Store::open(path);
      const bool added = rows(s, c.table, c.added) == 1;
      EXPECT_TRUE(added || !done) << "k=" << k;
      EXPECT_EQ(rows(s, c.table), limit) << "k=" << k;
      EXPECT_EQ(rows(s, c.table, c.oldest), added ? 0 : 1) << "k=" << k;
      if (!added) ++old_states;
      done = added;
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(done);
    // The crash points lay inside the insertion, not only before it.
    EXPECT_GT(old_states, 20);
  }
}

}  // namespace
}  // namespace store_test
