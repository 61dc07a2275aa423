#include "agent/mobile_trust/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "protocol/json.hpp"

namespace fs = std::filesystem;
using mobile_trust::Record;
using mobile_trust::Registry;

namespace {

const std::string kDevice(64, 'd');

class RegistryOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavorin-registry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    db = std::make_unique<store::Store>(store::Store::open(dir / "tavorin.sqlite3"));
  }
  void TearDown() override {
    db.reset();
    fs::remove_all(dir);
  }

  std::string key() const { return "mobile_browsers_" + mobile_trust::digest(kDevice); }

  static Record record(int n) {
    return Record{"123e4567-e89b-42d3-a456-" + std::string(12 - std::to_string(n).size(), '0') +
                      std::to_string(n),
                  "Phone",
                  1,
                  2,
                  3,
                  std::string(64, 'a')};
  }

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
  EXPECT_EQ(mobile_trust::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto guard = registry->records.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE((*guard)->entries.empty());
  EXPECT_EQ((*guard)->key, key());
}

TEST_F(RegistryOpen, LimitAndRecordChecks) {
  std::vector<Record> records;
  for (int i = 0; i < 32; ++i) records.push_back(record(i));
  db->put_json(key(), mobile_trust::to_json(records));
  EXPECT_EQ(open_error(), "no error");
  records.push_back(record(32));
  db->put_json(key(), mobile_trust::to_json(records));
  EXPECT_EQ(open_error(), "mobile browser registry exceeds limit");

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
    EXPECT_EQ(open_error(), c.error) << mobile_trust::to_json({r});
  }
}

TEST_F(RegistryOpen, MalformedRowsFailWithTheReadersError) {
  db->put_json(key(), "{}");
  EXPECT_EQ(open_error(), "invalid type: map, expected a sequence at line 1 column 2");
  db->put_json(key(), R"([{"id":"x","id":"y"}])");
  EXPECT_EQ(open_error(), "duplicate field `id` at line 1 column 15");
  db->put_json(key(), R"([{"id":"123e4567-e89b-42d3-a456-426614174000"}])");
  EXPECT_EQ(open_error().substr(0, 20), "missing field `name`");
}

TEST_F(RegistryOpen, RecordsRoundTrip) {
  const std::vector<Record> records{record(1), record(2)};
  EXPECT_EQ(mobile_trust::records_from_json(mobile_trust::to_json(records)), records);
  EXPECT_EQ(mobile_trust::to_json({}), "[]");
}
