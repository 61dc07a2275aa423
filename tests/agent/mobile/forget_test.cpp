// Forgetting a remembered browser from the desktop page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "exchange_support.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace mobile_test {
namespace {

namespace asio = boost::asio;

// The second id differs from kRecord, while the cases below spell kRecord in other forms, so only
// correct parsing of the id can make those cases match the remembered record.
const std::string kRecord = "7d444840-9dc0-41a2-9d2e-6e2a7f4f8b0a";
const std::string kOther = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// Only the id and the expiry vary between records; the name, the two small numbers and the
// 64-character token of 'a's are fixed.
mobile_trust::Record record(const std::string& id, std::int64_t expires_at) {
  return {id, "Phone", 1, 1, expires_at, std::string(64, 'a')};
}

// The key of the one kv row holding the registry's records, built from the digest of kOwnId; the
// triggers below match on this exact key to watch or refuse writes to that row.
std::string row_key() {
  return "mobile_browsers_" + mobile_trust::digest(kOwnId);
}

// Holds either the handler's answer or the status and message of a thrown MobileError, so that
// tests check both outcomes through one value; status starts at 200.
struct Revoked {
  int status = 200;
  std::string message;
  std::string body;
};

// Runs the DELETE handler to completion on the phone's runtime. The shared_ptr uses the aliasing
// constructor: it shares ownership with phone.session() but points at phone.state().
Revoked revoke(Phone& phone, const std::string& id) {
  return phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<Revoked> {
    http::Request r;
    r.method = "DELETE";
    r.params = {{"id", id}};
    Revoked out;
    try {
      const http::Response answer = co_await mobile::revoke_browser(
          std::shared_ptr<state::State>(phone.session(), &phone.state()), r);
      out.status = answer.status;
      out.body = answer.body;
    } catch (const mobile::MobileError& e) {
      out.status = e.status();
      out.message = e.message();
    }
    co_return out;
  }));
}

// Saves through the registry's lock, so later reads of entries() and stored_row() both see the
// seeded records.
void seed(Phone& phone, std::vector<mobile_trust::Record> records) {
  phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<void> {
    auto locked = co_await phone.state().registry->records.lock();
    co_await locked->save(records);
  }));
}

// try_lock().value() throws if a task still holds the registry, so call this only between runtime
// runs.
std::vector<mobile_trust::Record> entries(Phone& phone) {
  return phone.state().registry->records.try_lock().value()->entries;
}

// A missing row gives the empty string, in which every find below returns npos.
std::string stored_row(Phone& phone) {
  return phone.state().store.get_json(row_key()).value_or("");
}

// Each case starts from a fresh Phone with two seeded records and the browser remembered under
// kRecord. Every case removes one record from memory and from the stored row. The session ends
// only when the id, in any accepted spelling, names the remembered record and the browser is
// approved.
TEST(MobileForget, EndsOnlyTheSessionAdmittedUnderTheRecord) {
  struct Case {
    const char* name;
    std::string revoked;  // the path's id
    bool pending;         // the browser has not been approved
    bool ends;
  };
  const std::string upper = "7D444840-9DC0-41A2-9D2E-6E2A7F4F8B0A";
  const Case cases[] = {
      {"the approved browser's record", kRecord, false, true},
      {"in upper case", upper, false, true},
      {"without hyphens", "7d4448409dc041a29d2e6e2a7f4f8b0a", false, true},
      {"in braces", "{" + kRecord + "}", false, true},
      {"another record", kOther, false, false},
      {"a browser only pending", kRecord, true, false},
  };
  // One hour ahead keeps both seeded records unexpired while the test runs.
  const std::int64_t later = protocol::now_ms() + 3'600'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    seed(phone, {record(kRecord, later), record(kOther, later)});
    phone.remember(kRecord);
    if (c.pending) phone.set_pending();
    // An approved session stages one file so that ending it has something to clear; a pending
    // browser stages nothing.
    const Answer staged = c.pending ? Answer{} : phone.stage(file_form("s", "s"));

    const Revoked r = revoke(phone, c.revoked);
    ASSERT_EQ(r.status, 200) << r.message;
    // The canonical text of whichever spelling the case used. That is the form that would appear
    // in the body or the row if the record had survived.
    const std::string gone = protocol::uuid_to_text(protocol::read_uuid(c.revoked));
    EXPECT_EQ(r.body.find(gone), std::string::npos) << r.body;
    EXPECT_EQ(entries(phone).size(), 1u);
    EXPECT_EQ(stored_row(phone).find(gone), std::string::npos);
    EXPECT_EQ(phone.session()->live(), !c.ends);
    if (c.ends) {
      // Checked straight after the answer, so the session's files must already be gone when the
      // handler returns.
      EXPECT_EQ(phone.file_count(), 0u) << "the end ran before the answer";
      EXPECT_NE(r.body.find(R"("session":null)"), std::string::npos);
    }
  }
}

// The AFTER UPDATE trigger inserts a 'written' marker only when this exact row is updated. Its
// presence proves that an unknown id still rewrites the row, even though the content stays
// byte-identical.
TEST(MobileForget, UnknownIdRewritesTheRowUnchanged) {
  Phone phone;
  const std::int64_t later = protocol::now_ms() + 3'600'000;
  seed(phone, {record(kRecord, later)});
  const std::string before = stored_row(phone);
  // Created after seeding, so the seed's own write cannot set the marker.
  phone.state().store.run([&](store::Session& s) {
    s.db().execute(("CREATE TRIGGER mark AFTER UPDATE ON kv WHEN NEW.key='" + row_key() +
                    "' BEGIN INSERT INTO kv VALUES ('written', '1'); END;")
                       .c_str());
  });
  const Revoked r = revoke(phone, kOther);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored_row(phone), before);
  EXPECT_TRUE(phone.state().store.get_json("written").has_value()) << "the row was written";
  EXPECT_TRUE(phone.session()->live());
}

// The BEFORE UPDATE trigger aborts every update of the row, so saving fails. The handler must then
// answer 500 with its message, keep the record in memory and leave the session live.
TEST(MobileForget, ARefusedWriteKeepsTheRecordAndTheSession) {
  Phone phone;
  const std::int64_t later = protocol::now_ms() + 3'600'000;
  seed(phone, {record(kRecord, later)});
  phone.remember(kRecord);
  phone.state().store.run([&](store::Session& s) {
    s.db().execute(("CREATE TRIGGER refuse BEFORE UPDATE ON kv WHEN NEW.key='" + row_key() +
                    "' BEGIN SELECT RAISE(ABORT, 'row is frozen'); END;")
                       .c_str());
  });
  const Revoked r = revoke(phone, kRecord);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message, "cannot save remembered browser");
  EXPECT_EQ(entries(phone).size(), 1u);
  EXPECT_TRUE(phone.session()->live());
}

// Calls the registry directly. Both kRecord entries go, including the one with expiry 5. kOther,
// expired at 1, stays. The survivors keep their order in memory and in the stored JSON.
TEST(MobileForget, RevokeRemovesDuplicatesAndKeepsExpiredRecords) {
  Phone phone;
  const std::int64_t later = protocol::now_ms() + 3'600'000;
  const auto expired = record(kOther, 1);
  const auto third = record("9a1b2c3d-0000-4000-8000-000000000003", later);
  seed(phone, {record(kRecord, later), expired, record(kRecord, 5), third});
  phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<void> {
    auto locked = co_await phone.state().registry->records.lock();
    co_await locked->revoke(kRecord);
  }));
  const std::vector<mobile_trust::Record> expected = {expired, third};
  EXPECT_EQ(entries(phone), expected);
  EXPECT_EQ(stored_row(phone), mobile_trust::to_json(expected));
}

}  // namespace
}  // namespace mobile_test
