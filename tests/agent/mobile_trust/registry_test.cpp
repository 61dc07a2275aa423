/*
 * Tests mobile_trust::Registry, which keeps one device's remembered-browser records as a JSON row
 * in the store and mirrors them in a mutex-guarded in-memory list. RegistryOpen gives each test a
 * fresh SQLite store in a temporary directory and checks how open validates the row: the count
 * limit, field formats and reader errors. RecordsTest opens a registry and drives find, contains,
 * list, register_browser and renew at fixed times. After each write it checks that the row and the
 * in-memory entries still agree, including when the write is refused or the caller is cancelled.
 */
#include "agent/mobile_trust/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/json.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"

namespace fs = std::filesystem;
using mobile_trust::Record;
using mobile_trust::Registry;

namespace {

// A fixed device id; the row key and the cookie name are both derived from its digest.
const std::string kDevice(64, 'd');

class RegistryOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the path of the created
    // directory.
    std::string pattern = (fs::temp_directory_path() / "tavorin-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db = std::make_unique<store::Store>(store::Store::open(dir / "tavorin.sqlite3"));
  }
  void TearDown() override {
    // The store is closed before the directory holding its file is removed.
    db.reset();
    fs::remove_all(dir);
  }

  // Row key under which open reads this device's records.
  std::string key() const { return "mobile_browsers_" + mobile_trust::digest(kDevice); }

  // Builds a valid record whose id ends in n zero-padded to 12 digits, e.g. n = 7 gives an id
  // ending 000000000007, so ids stay distinct and well formed.
  static Record record(int n) {
    return Record{"123e4567-e89b-42d3-a456-" + std::string(12 - std::to_string(n).size(), '0') +
                      std::to_string(n),
                  "Phone",
                  1,
                  2,
                  3,
                  std::string(64, 'a')};
  }

  // Returns open's exception text, or "no error", so a pass and each failure compare as plain
  // strings.
  std::string open_error() {
    try {
      Registry::open(*db, kDevice);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  fs::path dir;
  std::unique_ptr<store::Store> db;
};

}  // namespace

TEST_F(RegistryOpen, NoRowIsAnEmptyRegistryNamedAfterTheDevice) {
  auto registry = Registry::open(*db, kDevice);
  EXPECT_EQ(registry->cookie, "tavorin_remember_" + mobile_trust::digest(kDevice));
  // digest is checked against a fixed lowercase hex vector.
  EXPECT_EQ(mobile_trust::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The freshly opened registry's mutex is free, so try_lock must succeed.
  auto guard = registry->records.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->entries.empty());
  EXPECT_EQ((*guard)->key, key());
}

TEST_F(RegistryOpen, LimitAndRecordChecks) {
  std::vector<Record> records;
  // Thirty-two records load; a thirty-third makes open fail, so 32 is the largest accepted count.
  for (int i = 0; i < 32; ++i) records.push_back(record(i));
  db->put_json(key(), mobile_trust::to_json(records));
  EXPECT_EQ(open_error(), "no error");
  records.push_back(record(32));
  db->put_json(key(), mobile_trust::to_json(records));
  EXPECT_EQ(open_error(), "mobile browser registry exceeds limit");

  // Each case alters record 1 of a two-record row and names the expected open result: names up to
  // 80 characters, every accepted UUID text form, and a 64-digit hex token in either case all
  // pass.
  struct Case {
    void (*change)(Record&);
    std::string error;
  } cases[] = {
      {[](Record& r) { r.name = std::string(80, 'n'); }, "no error"},
      {[](Record& r) { r.name = std::string(81, 'n'); }, "invalid mobile browser registry"},
      {[](Record& r) { r.id = "not-a-uuid"; }, "invalid mobile browser registry"},
      {[](Record& r) { r.id = "{123E4567-E89B-42D3-A456-426614174000}"; }, "no error"},
      {[](Record& r) { r.id = "123e4567e89b42d3a456426614174000"; }, "no error"},
      {[](Record& r) { r.id = "urn:uuid:123e4567-e89b-42d3-a456-426614174000"; }, "no error"},
      {[](Record& r) { r.token_sha256 = std::string(63, 'a'); }, "invalid mobile browser registry"},
      {[](Record& r) { r.token_sha256 = std::string(64, 'A'); }, "no error"},
      {[](Record& r) { r.token_sha256 = std::string(63, 'a') + "g"; },
       "invalid mobile browser registry"},
  };
  for (const auto& c : cases) {
    Record r = record(1);
    c.change(r);
    db->put_json(key(), mobile_trust::to_json({record(0), r}));
    // On failure the altered record is printed as JSON to show which case broke.
    EXPECT_EQ(open_error(), c.error) << mobile_trust::to_json({r});
  }
}

TEST_F(RegistryOpen, MalformedRowsFailWithTheReadersError) {
  // The JSON reader's messages pass through open unchanged, with their line and column positions.
  db->put_json(key(), "{}");
  EXPECT_EQ(open_error(), "invalid type: map, expected a sequence at line 1 column 2");
  db->put_json(key(), R"([{"id":"x","id":"y"}])");
  EXPECT_EQ(open_error(), "duplicate field `id` at line 1 column 15");
  db->put_json(key(), R"([{"id":"123e4567-e89b-42d3-a456-426614174000"}])");
  // Only the start is compared, so the rest of the message is left free.
  EXPECT_EQ(open_error().substr(0, 20), "missing field `name`");
}

TEST_F(RegistryOpen, RecordsRoundTrip) {
  const std::vector<Record> records{record(1), record(2)};
  // records_from_json inverts to_json, and an empty list serialises as [].
  EXPECT_EQ(mobile_trust::records_from_json(mobile_trust::to_json(records)), records);
  EXPECT_EQ(mobile_trust::to_json({}), "[]");
}

namespace {

using mobile_trust::RememberedBrowser;
// A fixed time passed explicitly to every call, so expiry comparisons are exact.
constexpr int64_t kNow = 1'700'000'000'000;

// Runs one coroutine to completion on a private io_context and returns its value, rethrowing its
// exception through the future.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

class RecordsTest : public RegistryOpen {
 protected:
  void SetUp() override {
    RegistryOpen::SetUp();
    registry = Registry::open(*db, kDevice);
  }
  void TearDown() override {
    registry.reset();
    RegistryOpen::TearDown();
  }

  // Accessor used between runs, when no coroutine holds the records mutex.
  mobile_trust::Records& records() { return **guard(); }
  std::optional<runtime::Mutex<mobile_trust::Records>::Guard> guard() {
    return registry->records.try_lock();
  }
  // A record of token `token` expiring at `expires_at`.
  static Record with(int n, const std::string& token, int64_t expires_at) {
    Record r = record(n);
    r.token_sha256 = mobile_trust::digest(token);
    r.expires_at = expires_at;
    return r;
  }
  // Reads the row back from the store for comparison with the in-memory entries.
  std::vector<Record> stored() { return mobile_trust::records_from_json(*db->get_json(key())); }
  // Puts `list` in memory and in the row.
  void seed(const std::vector<Record>& list) {
    // Both copies are written so each test starts with them in agreement.
    db->put_json(key(), mobile_trust::to_json(list));
    records().entries = list;
  }
  // Like open_error, turns the task's exception into its message or "no error".
  std::string failure(boost::asio::awaitable<RememberedBrowser> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  std::shared_ptr<Registry> registry;
};

// A 64-character lowercase hex token; records hold only its digest.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');

TEST_F(RecordsTest, ExpiryAtEqualityAndTokenForms) {
  // Record 1 expires exactly at kNow and record 2 one unit later.
  seed({with(1, kToken, kNow), with(2, std::string(64, 'b'), kNow + 1)});
  auto& r = records();
  EXPECT_FALSE(r.find(kToken, kNow)) << "expired at equality";
  EXPECT_TRUE(r.find(kToken, kNow - 1));
  // contains and list apply the same rule: a record counts only while now is less than expires_at.
  EXPECT_FALSE(r.contains(record(1).id, kNow));
  EXPECT_TRUE(r.contains(record(2).id, kNow));
  ASSERT_EQ(r.list(kNow).size(), 1u);
  EXPECT_EQ(r.list(kNow)[0].id, record(2).id);
  // renew refuses an id whose only record has expired.
  EXPECT_EQ(failure(r.renew(record(1).id, kNow)), "remembered browser expired");

  const auto found = r.find(std::string(64, 'b'), kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, record(2).id);
  EXPECT_FALSE(r.find(std::string(64, 'B'), kNow)) << "upper case is a form, but matches nothing";
  // Tokens of the wrong length or with a non-hex digit find nothing.
  EXPECT_FALSE(r.find(std::string(63, 'b'), kNow));
  EXPECT_FALSE(r.find(std::string(63, 'b') + "g", kNow));
}

TEST_F(RecordsTest, RegisterDropsExpiredAndRefusesAtTheLimit) {
  std::vector<Record> list;
  // 31 live records plus 5 expiring at kNow makes 36 entries, above the open limit of 32, which is
  // possible because seed bypasses open.
  for (int i = 0; i < 31; ++i) list.push_back(with(i, "t" + std::to_string(i), kNow + 1000));
  for (int i = 31; i < 36; ++i) list.push_back(with(i, "t" + std::to_string(i), kNow));
  seed(list);
  // Registering drops the 5 expired records first, leaving 31, so the new record brings the count
  // to 32.
  const RememberedBrowser added = run(records().register_browser("iPhone Safari", kToken, kNow));
  EXPECT_TRUE(protocol::uuid_from_text(added.id)) << added.id;
  EXPECT_EQ(added.name, "iPhone Safari");
  EXPECT_EQ(added.created_at, kNow);
  EXPECT_EQ(added.last_used_at, kNow);
  // Creation and last use are both now, and expiry is now plus a fixed lifetime.
  EXPECT_EQ(added.expires_at, kNow + 7'776'000'000);
  EXPECT_EQ(records().entries.size(), 32u);
  // The row was rewritten to match memory, with the new record appended last.
  EXPECT_EQ(stored(), records().entries);
  EXPECT_EQ(records().entries.back().token_sha256, mobile_trust::digest(kToken));
  EXPECT_EQ(records().find(kToken, kNow)->id, added.id);

  // At 32 live records a further registration is refused before anything is written.
  const std::string row = *db->get_json(key());
  EXPECT_EQ(failure(records().register_browser("Browser", std::string(64, 'c'), kNow)),
            "remembered browser limit reached");
  EXPECT_EQ(*db->get_json(key()), row) << "nothing written";
  EXPECT_EQ(records().entries.size(), 32u);
}

TEST_F(RecordsTest, RenewMovesTheExpiryOfTheFirstUnexpiredRecord) {
  // Two records share id 1: the first has expired, the second is live with a distinct created_at.
  Record expired_twin = with(1, kToken, kNow);
  Record live = with(1, kToken, kNow + 5);
  live.created_at = 7;
  seed({expired_twin, live, with(2, "other", kNow + 5)});
  // renew at kNow + 3 skips the expired twin and extends the live one from that time, keeping its
  // created_at.
  const RememberedBrowser renewed = run(records().renew(record(1).id, kNow + 3));
  EXPECT_EQ(renewed.created_at, 7);
  EXPECT_EQ(renewed.last_used_at, kNow + 3);
  EXPECT_EQ(renewed.expires_at, kNow + 3 + 7'776'000'000);
  EXPECT_EQ(records().entries[0], expired_twin) << "the expired twin stays as it was";
  EXPECT_EQ(records().entries[1].expires_at, renewed.expires_at);
  EXPECT_EQ(records().entries.size(), 3u) << "renewal drops nothing";
  EXPECT_EQ(stored(), records().entries);
}

TEST_F(RecordsTest, RefusedWriteLeavesTheListAsItWas) {
  seed({with(1, kToken, kNow + 5)});
  // seed already created the row, so each later write is an update, which this trigger aborts.
  db->run([](store::Session& s) {
    s.db().execute(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'frozen'); "
        "END;");
  });
  const auto before = records().entries;
  EXPECT_NE(failure(records().register_browser("Browser", std::string(64, 'c'), kNow)), "no error");
  // A failed write leaves the in-memory list unchanged, for both register_browser and renew.
  EXPECT_EQ(records().entries, before);
  EXPECT_NE(failure(records().renew(record(1).id, kNow)), "no error");
  EXPECT_EQ(records().entries, before);
  EXPECT_EQ(stored(), before);
}

TEST_F(RecordsTest, AnAbandonedRegistrationStillKeepsListAndRowTogether) {
  // The caller is cancelled while the row is being written: the write cannot be
  // taken back, so the list must follow it.
  boost::asio::io_context io;
  // Cancellation is bound to the completion handler's slot, so emitting it targets the
  // registration coroutine.
  boost::asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool done = false;
  boost::asio::co_spawn(
      io, records().register_browser("Browser", kToken, kNow),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
        outcome = e;
        done = true;
      }));
  io.poll();  // the write is queued now
  // Terminal cancellation arrives after the write has started; the registration still finishes and
  // reports no error.
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(done);
  EXPECT_FALSE(outcome) << "the write was under way: the registration completes";
  // The one new record is in both the list and the row.
  EXPECT_EQ(records().entries.size(), 1u);
  EXPECT_EQ(stored(), records().entries);
}

TEST_F(RecordsTest, FirstRegistrationCreatesTheRow) {
  // The registry opened in SetUp wrote no row.
  EXPECT_FALSE(db->get_json(key()));
  run(records().register_browser("Browser", kToken, kNow));
  EXPECT_EQ(stored().size(), 1u);
  // A second open reads back exactly what the first registration stored.
  auto reopened = Registry::open(*db, kDevice);
  EXPECT_EQ(reopened->records.try_lock().value()->entries, records().entries);
}

}  // namespace
