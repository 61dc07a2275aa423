// The database file locked by another program (a backup tool, the sqlite3
// shell inside BEGIN EXCLUSIVE): a write waits for the lock, fails with
// "database is locked" when the wait is over, and is reported as refused; a
// stop cuts every wait short, the one under way and those after it.
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "fixture.hpp"

namespace store_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string id(int n) {
  std::string tail = std::to_string(n);
  return "30000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// A connection of another program holding the file's write lock.
class Locker {
 public:
  explicit Locker(const std::filesystem::path& file) : db_(store::Database::open(file)) {
    db_->execute("BEGIN EXCLUSIVE");
  }
  ~Locker() { release(); }
  void release() {
    if (db_->in_transaction()) db_->execute("ROLLBACK");
  }

 private:
  std::unique_ptr<store::Database> db_;
};

struct Saves {
  std::vector<std::string> refused;
  int back = 0;
  store::Database::SaveObserver observer() {
    return {.refused = [this](const tavorin::Error& e) { refused.push_back(e.message()); },
            .back = [this] { ++back; }};
  }
};

TEST(StoreLock, AWriteRefusedForALockIsReportedAndSoIsTheFirstCommitAfterIt) {
  TempDir dir;
  const auto file = dir.path() / "tavorin.sqlite3";
  auto store = store::Store::open(file, {.busy_wait = 20ms});
  Saves saves;
  store.observe_saves(saves.observer());
  Locker locker(file);
  const std::string error = error_of([&] { store.insert_message(message(id(1))); });
  EXPECT_THAT(error, HasSubstr("database is locked"));
  EXPECT_THAT(error_of([&] { store.put_json("key", "1"); }), HasSubstr("database is locked"));
  ASSERT_EQ(saves.refused.size(), 2u) << "each refused write";
  EXPECT_EQ(saves.refused[0], error);
  EXPECT_TRUE(store.messages(kPeer).empty()) << "reads go on beside the lock";
  EXPECT_EQ(saves.back, 0);

  locker.release();
  store.insert_message(message(id(1)));
  store.insert_message(message(id(2)));
  EXPECT_EQ(saves.back, 1) << "once, at the first commit";
  EXPECT_EQ(saves.refused.size(), 2u);
  EXPECT_EQ(store.messages(kPeer).size(), 2u);
}

// Outside a stop the wait is the normal one (here: longer than any test), so
// a write waits past the stop's wait for a lock that goes away. Once a stop
// began, a write gives up while the lock is still held: the one already
// waiting, and every one after it at once. (A transaction that reads before
// it writes gets no wait at all: SQLite refuses it at once, see the test
// above.)
TEST(StoreLock, AWriteWaitsForTheLockUntilAStopBegins) {
  TempDir dir;
  const auto file = dir.path() / "tavorin.sqlite3";
  auto store = store::Store::open(file, {.busy_wait = 1h, .stop_wait = 10ms});
  Saves saves;
  store.observe_saves(saves.observer());
  store.insert_message(message(id(1)));
  auto save = [&](const std::string& body) {
    return std::async(std::launch::async, [&store, body] {
      return error_of([&] { store.save_message(message(id(1), body)); });
    });
  };
  {
    Locker locker(file);
    auto waiting = save("waited");
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "20 stop waits";
    locker.release();
    EXPECT_EQ(waiting.get(), "no error");
  }
  EXPECT_TRUE(saves.refused.empty());

  Locker locker(file);
  auto waiting = save("refused");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  store.stop_waiting();
  const bool gave_up = waiting.wait_for(30s) == std::future_status::ready;
  // Without the cut the write would wait for the hour: let it through.
  if (!gave_up) locker.release();
  ASSERT_TRUE(gave_up) << "still waiting for the lock after the stop";
  EXPECT_THAT(waiting.get(), HasSubstr("database is locked"));
  EXPECT_THAT(error_of([&] { store.put_json("key", "1"); }), HasSubstr("database is locked"));
  EXPECT_EQ(saves.refused.size(), 2u);

  locker.release();
  EXPECT_EQ(store.message(id(1)).body, "waited") << "the refused write left nothing behind";
  store.put_json("key", "1");
  EXPECT_EQ(saves.back, 1);
}

}  // namespace
}  // namespace store_test
