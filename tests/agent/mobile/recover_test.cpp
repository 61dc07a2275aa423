/*
 * Tests the start-up sweep that deletes this device's leftover partial download drafts from the
 * downloads folder. Each test builds a Fixture, lays out files, then runs mobile::recover through
 * recover_logged, which installs a Lines sink so the log output can be checked as a vector of
 * strings. The tests pin down which names count as drafts: any accepted UUID form between the
 * device prefix and .part, on regular files only. They also check that a missing folder is silent,
 * and that a listing failure becomes a single WARN line while remove_partials itself throws
 * tavorin::Error.
 */
#include "agent/mobile/recover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <vector>

#include "agent/log/logging.hpp"
#include "protocol/error.hpp"
#include "state/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace state_test;
using testing::HasSubstr;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Creates or truncates p as a small regular file; the content does not matter, only the name and
// file type do.
void touch(const fs::path& p) {
  std::ofstream(p) << "draft";
}

// Returns the bare names directly in dir, without recursing, so the whole folder can be compared
// to an expected set in one assertion.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Collects the log lines in memory.
class Lines final : public logging::Sink {
 public:
  explicit Lines(std::vector<std::string>& out) : out_(out) {}
  // The logger may call this from threads other than the test's, hence the lock around the shared
  // vector; the date argument is ignored.
  void write(std::chrono::sys_days, std::string_view line) override {
    std::lock_guard lock(mutex_);
    out_.emplace_back(line);
  }
  void flush() override {}

 private:
  std::mutex mutex_;
  // Refers to a vector owned by the caller, which must outlive the sink.
  std::vector<std::string>& out_;
};

// Runs mobile::recover with the log captured; returns the lines it wrote.
std::vector<std::string> recover_logged(Fixture& f) {
  std::vector<std::string> lines;
  logging::Options options;
  options.sink = std::make_unique<Lines>(lines);
  auto guard = logging::start(std::move(options));
  // recover runs to completion on the fixture's runtime before the captured lines are returned.
  f.runtime.run(task([&]() { return mobile::recover(*f.state); }));
  guard.release();
  return lines;
}

TEST(MobileRecover, RemovesOnlyOwnRegularDraftFiles) {
  Fixture f;
  const auto dir = f.downloads();
  fs::create_directories(dir);
  // The prefix embeds the device id, so drafts belonging to other devices that share the folder
  // are left alone.
  const std::string prefix = mobile::draft_prefix(kOwnId);
  EXPECT_EQ(prefix, ".tavorin-mobile-" + kOwnId + "-");

  // Every form the UUID reader takes, not only the one drafts are named in.
  const std::vector<std::string> drafts = {
      prefix + kUuid + ".part",
      prefix + "6ba7b810-9dad-11d1-80b4-00c04fd430c8.part",
      prefix + "0F8FAD5B-D9CB-469F-A165-70867728950E.part",
      prefix + "0f8fad5bd9cb469fa16570867728950e.part",
      prefix + "{" + kUuid + "}.part",
      prefix + "urn:uuid:" + kUuid + ".part",
  };
  for (const auto& name : drafts) touch(dir / name);
  // Names close to a draft that must survive: another device id, a hex run one digit short, a
  // non-hex digit, a doubled or missing suffix, an empty or padded UUID part, and files without
  // the prefix.
  const std::set<std::string> kept_files = {
      ".tavorin-mobile-" + device_id('a') + "-" + kUuid + ".part",  // another device's
      prefix + "0f8fad5bd9cb469fa16570867728950.part",              // not a UUID
      prefix + "0f8fad5b-d9cb-469f-a165-70867728950g.part",
      prefix + kUuid + ".part.part",
      prefix + kUuid,
      prefix + ".part",
      prefix + "x" + kUuid + ".part",
      kUuid + "-photo.jpg",  // a saved phone file
      "notes.part",
  };
  for (const auto& name : kept_files) touch(dir / name);
  // A directory and a symlink with valid draft names must also be kept, so the sweep cannot go by
  // the name alone.
  const std::string draft_dir = prefix + "1b4e28ba-2fa1-41d2-883f-0016d3cca427.part";
  fs::create_directory(dir / draft_dir);
  const std::string draft_link = prefix + "a8098c1a-f86e-41d2-883f-0016d3cca427.part";
  fs::create_symlink("notes.part", dir / draft_link);

  auto lines = recover_logged(f);
  // A clean sweep logs nothing; the streamed message is evaluated only on failure, when lines has
  // at least one entry.
  EXPECT_TRUE(lines.empty()) << lines.front();

  auto expected = kept_files;
  expected.insert(draft_dir);
  expected.insert(draft_link);
  // Every draft file is gone, and everything else, including the directory and the link, remains.
  EXPECT_EQ(names_in(dir), expected);
}

TEST(MobileRecover, MissingFolderIsNothingToDo) {
  Fixture f;
  // The fixture does not create the downloads folder, so this covers the absent case.
  ASSERT_FALSE(fs::exists(f.downloads()));
  EXPECT_TRUE(recover_logged(f).empty());
  // remove_partials on a missing folder also returns normally, whatever prefix it is given.
  EXPECT_NO_THROW(mobile::remove_partials(f.downloads(), "x"));
}

TEST(MobileRecover, FailureIsLoggedAndTheSweepEnds) {
  Fixture f;
  // A file where the download folder should be: listing it fails.
  touch(f.downloads());
  auto lines = recover_logged(f);
  // recover catches the error and logs exactly one warning carrying the level, target, message and
  // error text instead of throwing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("WARN"));
  EXPECT_THAT(lines[0], HasSubstr("tavorin_agent::mobile"));
  EXPECT_THAT(lines[0], HasSubstr("mobile partial file recovery failed"));
  EXPECT_THAT(lines[0], HasSubstr("error=Not a directory"));
  // The sweep ends without removing the blocking file.
  EXPECT_TRUE(fs::is_regular_file(f.downloads()));

  // Called directly, remove_partials passes the failure on as tavorin::Error with the matching
  // errc code.
  try {
    mobile::remove_partials(f.downloads(), mobile::draft_prefix(kOwnId));
    ADD_FAILURE() << "no error";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
}

}  // namespace
