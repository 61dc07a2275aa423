/*
 * Tests how the agent validates its name and restores its identity from the store.
 * command_line_name checks and trims a --name value; load_identity reads or creates the key pair
 * row, load_device reads or creates the device row tied to that pair's device id, and
 * load_settings reads or creates the settings. The fixture opens a fresh store for each test, and
 * start runs the three loaders in the order of one start. Malformed or mismatched rows must raise
 * errors and leave the stored row as it was.
 */
#include "agent/main/identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "protocol/error.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace fs = std::filesystem;
using agent::command_line_name;
using testing::HasSubstr;

namespace {

// The unit may be several bytes, so the result is times × unit size bytes long.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CommandLineName, Rule) {
  struct Row {
    std::string value;
    std::optional<std::string> stored;
  };
  const std::string eighty = repeat("a", 80);
  // 80 characters but 160 bytes, so this row shows the limit counts characters, not bytes.
  const std::string eighty_two_byte = repeat("\xc3\xa9", 80);  // é
  // Leading and trailing Unicode White_Space is trimmed while inner spaces stay; empty or blank
  // names, control characters anywhere (newline, tab, DEL, U+0085) and invalid UTF-8 are refused.
  const std::vector<Row> table = {
      {"Office", "Office"},
      {"  Office  ", "Office"},
      {"\xe3\x80\x80Office\xc2\xa0", "Office"},  // U+3000 and U+00A0 are White_Space
      {"Big Office", "Big Office"},
      {eighty, eighty},
      {eighty_two_byte, eighty_two_byte},
      // 81 before trimming, although 80 remain after it.
      {eighty + " ", std::nullopt},
      {repeat("a", 81), std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\xe3\x80\x80", std::nullopt},
      {"Office\n", std::nullopt},
      {"Off\tice", std::nullopt},
      {"Office\xc2\x85", std::nullopt},  // U+0085 is Cc as well as White_Space
      {"Office\x7f", std::nullopt},
      {"Off\xff", std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::PrintToString(row.value));
    EXPECT_EQ(command_line_name(row.value), row.stored);
  }
}

class IdentityTest : public testing::Test {
 protected:
  // Each test gets its own database file inside the temporary folder; store_ is an optional so the
  // store can be built here, after the folder exists.
  void SetUp() override { store_.emplace(store::Store::open(dir_ / "tavorin.sqlite3")); }

  // One start's step: identity, device, settings.
  protocol::Device start(const std::optional<std::string>& name = std::nullopt) {
    auto identity = agent::load_identity(*store_);
    auto device = agent::load_device(*store_, identity.device_id, name);
    agent::load_settings(*store_, dir_);
    return device;
  }

  // Returns the message of the thrown Error; when nothing is thrown it records a failure and
  // returns an empty string, so a message comparison fails as well.
  std::string expect_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const tavorin::Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  TempDir tmp_{"identity"};
  const fs::path dir_ = tmp_.path();
  std::optional<store::Store> store_;  // closed before the folder goes
};

TEST_F(IdentityTest, FirstStartMakesAndSecondStartKeepsTheIdentity) {
  auto identity = agent::load_identity(*store_);
  auto device = agent::load_device(*store_, identity.device_id, std::nullopt);
  auto settings = agent::load_settings(*store_, dir_);

  ASSERT_EQ(identity.private_key.size(), 32u);
  EXPECT_EQ(identity.device_id, transport::device_id(identity.public_key));
  // The identity row is a JSON array of the private and public keys in lower-case hex.
  EXPECT_EQ(*store_->get_json("identity"), "[\"" + transport::crypto::hex(identity.private_key) +
                                               "\",\"" +
                                               transport::crypto::hex(identity.public_key) + "\"]");
  EXPECT_EQ(device.id, identity.device_id);
  // With no name given, the device name is "linux " plus the first eight characters of the device
  // id.
  EXPECT_EQ(device.name, "linux " + identity.device_id.substr(0, 8));
  EXPECT_EQ(device.platform, "linux");
  EXPECT_EQ(store_->get<protocol::Device>("device"), device);
  EXPECT_EQ(settings.download_dir, (dir_ / "downloads").string());
  // The default size cap is 2147483648 bytes, 2 GiB.
  EXPECT_EQ(settings.max_file_size, 2147483648u);
  EXPECT_EQ(store_->get<protocol::Settings>("settings"), settings);

  // A second load returns the same keys, so a pair is made only when the row is missing.
  auto again = agent::load_identity(*store_);
  EXPECT_EQ(again.private_key, identity.private_key);
  EXPECT_EQ(again.device_id, identity.device_id);
  EXPECT_EQ(agent::load_device(*store_, again.device_id, std::nullopt), device);
}

TEST_F(IdentityTest, NameIsStoredTrimmedAndKeptByLaterStarts) {
  EXPECT_EQ(start("  Office  ").name, "Office");
  EXPECT_EQ(start().name, "Office");
  EXPECT_EQ(store_->get<protocol::Device>("device")->name, "Office");

  // A refused name throws before the device row is written, so the stored name stays "Office".
  EXPECT_EQ(expect_error([&] { start("Office\n"); }), "name must contain 1 to 80 characters");
  EXPECT_EQ(store_->get<protocol::Device>("device")->name, "Office");
}

TEST_F(IdentityTest, UpperCaseRowIsReadAndNeverRewritten) {
  auto pair = transport::keypair();
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string row = "[\"" + upper(transport::crypto::hex(pair.private_key)) + "\",\"" +
                    upper(transport::crypto::hex(pair.public_key)) + "\"]";
  // Upper-case hex is accepted, and reading it never writes back a normalised row.
  store_->put_json("identity", row);
  auto identity = agent::load_identity(*store_);
  EXPECT_EQ(identity.public_key, pair.public_key);
  EXPECT_EQ(identity.device_id, transport::device_id(pair.public_key));
  EXPECT_EQ(*store_->get_json("identity"), row);
}

TEST_F(IdentityTest, MalformedIdentityRows) {
  const std::string k32 = repeat("ab", 32);
  struct Row {
    std::string json;
    std::string error;  // empty: any error other than the fixed texts
  };
  // The first two rows have the right shape but a key of the wrong length and give the fixed
  // message; bad hex, a wrong element count, an object or a non-string entry fail with other
  // messages.
  const std::vector<Row> table = {
      {"[\"" + k32 + "\",\"" + repeat("ab", 31) + "\"]", "invalid persisted identity"},
      {"[\"" + repeat("ab", 33) + "\",\"" + k32 + "\"]", "invalid persisted identity"},
      {"[\"" + k32 + "\",\"" + repeat("ab", 31) + "ag\"]", ""},
      {"[\"" + k32 + "\"]", ""},
      {"[\"" + k32 + "\",\"" + k32 + "\",\"" + k32 + "\"]", ""},
      {"{\"private\":\"" + k32 + "\"}", ""},
      {"[\"" + k32 + "\",7]", ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.json);
    store_->put_json("identity", row.json);
    std::string message = expect_error([&] { agent::load_identity(*store_); });
    if (row.error.empty()) {
      EXPECT_NE(message, "invalid persisted identity");
      EXPECT_FALSE(message.empty());
    } else {
      EXPECT_EQ(message, row.error);
    }
    // load_identity leaves the row untouched even when it cannot use it.
    EXPECT_EQ(*store_->get_json("identity"), row.json);
  }
}

TEST_F(IdentityTest, DeviceOfAnotherIdentityIsRefused) {
  auto first = start();
  // Losing the identity row while the device row stays: a new pair is written
  // first, then every start refuses until the device row is removed.
  store_->put_json("identity", "[\"" + repeat("01", 32) + "\",\"" + repeat("02", 32) + "\"]");
  // The device row still holds the first identity's id, which no longer matches the new pair's id.
  EXPECT_EQ(expect_error([&] { start(); }), "persisted identity mismatch");
  EXPECT_EQ(store_->get<protocol::Device>("device"), first);
}

TEST_F(IdentityTest, StoredSettingsAreTakenAsTheyAre) {
  // Even a max_file_size of 0 comes back unchanged; defaults apply only when the row is missing.
  store_->put("settings", protocol::Settings{"/elsewhere", 0});
  auto settings = agent::load_settings(*store_, dir_);
  EXPECT_EQ(settings, (protocol::Settings{"/elsewhere", 0}));
}

TEST_F(IdentityTest, DownloadDirOfANonUtf8DataDirIsReplacementText) {
  auto settings = agent::load_settings(*store_, fs::path("/data/\xff"));
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, bytes EF BF BD, in the stored text.
  EXPECT_EQ(settings.download_dir, "/data/\xef\xbf\xbd/downloads");
}

}  // namespace
