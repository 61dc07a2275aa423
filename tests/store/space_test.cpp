// A full disk under the database: every write it refuses is reported with its
// error, and the first commit after space comes back is reported once. Reads,
// and failures for other reasons, report nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "support/small_fs.hpp"

namespace store_test {
namespace {

using ::testing::HasSubstr;

std::string id(int n) {
  std::string tail = std::to_string(n);
  return "20000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// The store reports each write the full disk refuses through `refused`, and `back` once, at the
// first commit that succeeds after such a refusal.
TEST(StoreSpace, RefusedWritesAndTheFirstCommitAfterThemAreReported) {
  TempDir dir;
  // The database lives on a 2 MiB filesystem of its own, so filling it does not touch the rest of
  // the temporary directory.
  TAVORIN_SMALL_FS(small, dir.path() / "small", 2 * kMiB);
  auto store = store::Store::open(small.path() / "tavorin.sqlite3");
  std::vector<std::string> refused;
  int back = 0;
  store.observe_saves({
      .refused = [&](const tavorin::Error& e) { refused.push_back(e.message()); },
      .back = [&] { ++back; },
  });
  // Each message carries 2000 bytes, so that every insertion needs real space once the filesystem
  // is full.
  const std::string body(2000, 'x');
  int n = 0;
  store.insert_message(message(id(++n), body));
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(back, 0) << "no space was missing before";

  small.fill();
  std::optional<std::string> error;
  // An insertion may still succeed after fill(), so up to 100 are tried until one throws; the
  // first error ends the loop.
  for (int tries = 0; tries < 100 && !error; ++tries) {
    try {
      store.insert_message(message(id(++n), body));
    } catch (const tavorin::Error& e) {
      error = e.message();
    }
  }
  ASSERT_TRUE(error) << "the store still writes on a full filesystem";
  EXPECT_THAT(*error, HasSubstr("database or disk is full"));
  // Exactly one refusal is seen for that whole loop, carrying the same text as the exception.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], *error);
  auto first = message(id(1), body);
  first.status = MessageStatus::sent;
  EXPECT_THROW(store.save_message(first), tavorin::Error);
  EXPECT_EQ(refused.size(), 2u) << "each refused write";
  // A missing id throws too, and a read follows it; neither adds to `refused`.
  EXPECT_THROW(store.message(id(9999)), tavorin::Error);
  EXPECT_EQ(store.messages(kPeer).size(), 1u);
  EXPECT_EQ(refused.size(), 2u) << "a failure for another reason, or a read, is no refusal";

  small.give_back();
  EXPECT_EQ(store.messages(kPeer).size(), 1u);
  EXPECT_EQ(back, 0) << "a read proves no write";
  // The first commit after space was given back raises `back`, not the read just before it.
  store.save_message(first);
  EXPECT_EQ(back, 1);
  store.insert_message(message(id(++n), body));
  EXPECT_EQ(back, 1) << "once per stretch of refusals";
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_EQ(store.message(id(1)).status, MessageStatus::sent);
}

}  // namespace
}  // namespace store_test
