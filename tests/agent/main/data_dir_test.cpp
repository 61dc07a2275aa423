/*
 * Tests the data-directory handling: default_data_dir chooses a directory from XDG_DATA_HOME, HOME
 * and an account home, and open_data_dir makes the path canonical, creates it, narrows it to mode
 * 0700, locks it and fills it. The update lock is checked before anything else is created,
 * agent.lock stays held in the returned DataDir, and update.lock is released again before
 * open_data_dir returns. The DataDirTest fixture clears TAVORIN_UPGRADE_START around each test
 * because setting it changes that locking. Failures arrive as Error values whose chain length and
 * code tell a refusal from an OS error.
 */
#include "agent/main/data_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <set>
#include <string>

#include "protocol/error.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using tavorin::Error;
using upgrade::LockFile;
using namespace agent;

namespace {

// The environment values are raw pointers so nullptr means unset; account is the last fallback,
// and expected is nullopt when no usable base is found.
struct DefaultCase {
  const char* xdg;
  const char* home;
  std::optional<std::string> account;
  std::optional<fs::path> expected;
};

TEST(DefaultDataDir, FollowsTheXdgConvention) {
  // Traces: row 3 has an empty XDG value, so HOME "/home/ann" wins over the account; the last row
  // has a relative XDG, an empty HOME and an empty account, so no directory is found.
  const std::vector<DefaultCase> table = {
      {"/xdg/data", "/home/ann", std::nullopt, "/xdg/data/tavorin"},
      // A relative or empty XDG_DATA_HOME is ignored.
      {"xdg/data", "/home/ann", std::nullopt, "/home/ann/.local/share/tavorin"},
      {"", "/home/ann", "/home/acct", "/home/ann/.local/share/tavorin"},
      {nullptr, "/home/ann", "/home/acct", "/home/ann/.local/share/tavorin"},
      // An empty HOME falls through to the account entry.
      {nullptr, "", "/home/acct", "/home/acct/.local/share/tavorin"},
      {nullptr, nullptr, "/home/acct", "/home/acct/.local/share/tavorin"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {"relative", "", "", std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.xdg ? row.xdg : "(unset)") + " | " +
                 (row.home ? row.home : "(unset)"));
    EXPECT_EQ(default_data_dir(row.xdg, row.home, row.account), row.expected);
  }
}

class DataDirTest : public testing::Test {
 protected:
  // The variable is process-wide, so clearing it before and after keeps the upgrade-start test
  // from affecting other tests.
  void SetUp() override { ::unsetenv("TAVORIN_UPGRADE_START"); }
  void TearDown() override { ::unsetenv("TAVORIN_UPGRADE_START"); }

  static std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  // Masks off the file-type bits so that 0700 compares with the permission and special bits alone.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  TempDir tmp_{"data-dir"};
  // Declared after tmp_, so it is initialised once the temporary folder exists.
  const fs::path root_ = tmp_.path();
};

TEST_F(DataDirTest, CreatesLocksAndFillsTheDirectory) {
  auto data = open_data_dir(root_ / "a" / "b");
  EXPECT_EQ(data.path, root_ / "a" / "b");
  EXPECT_EQ(entries(data.path),
            (std::set<std::string>{"agent.lock", "update.lock", "spool", "downloads", "logs"}));
  EXPECT_EQ(mode(data.path), 0700u);
  EXPECT_GE(data.agent_lock.fd(), 0);
  // With FD_CLOEXEC the lock descriptor is closed in any program the agent execs, so the lock
  // stays with the agent's own process.
  EXPECT_TRUE(::fcntl(data.agent_lock.fd(), F_GETFD) & FD_CLOEXEC);

  // The update lock is already released: a helper could take it now.
  auto helper = LockFile::open(data.path / "update.lock");
  // try_lock_exclusive throws when the lock is busy, so success here shows open_data_dir no longer
  // holds update.lock.
  EXPECT_NO_THROW(helper.try_lock_exclusive());
}

TEST_F(DataDirTest, ExistingDirectoryIsNarrowedTo0700) {
  fs::create_directory(root_ / "d");
  ASSERT_EQ(::chmod((root_ / "d").c_str(), 0755), 0);
  open_data_dir(root_ / "d");
  EXPECT_EQ(mode(root_ / "d"), 0700u);
}

TEST_F(DataDirTest, RelativeAndLinkedPathsBecomeCanonical) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  {
    // The symlink, "." and "x/.." are all resolved even though x and data do not exist yet.
    auto data = open_data_dir(root_ / "link" / "." / "x" / ".." / "data");
    EXPECT_EQ(data.path, root_ / "real" / "data");
    EXPECT_TRUE(fs::exists(root_ / "real" / "data" / "agent.lock"));
  }

  fs::path old_cwd = fs::current_path();
  // The current directory is process-wide, so it is restored right after the call and before any
  // ASSERT can return early.
  fs::current_path(root_);
  std::optional<DataDir> data;
  EXPECT_NO_THROW(data = open_data_dir(fs::path("rel") / "data"));
  fs::current_path(old_cwd);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->path.is_absolute());
  EXPECT_EQ(data->path, root_ / "rel" / "data");
  EXPECT_TRUE(fs::exists(root_ / "rel" / "data" / "spool"));
}

TEST_F(DataDirTest, SecondAgentIsRefusedAndReleasesTheUpdateLock) {
  auto first = open_data_dir(root_);
  try {
    open_data_dir(root_);
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    // A refusal has two chain entries, the message and a cause below it, and carries EAGAIN as its
    // code.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.message(), "another Tavorin agent uses this data directory");
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  auto helper = LockFile::open(root_ / "update.lock");
  EXPECT_NO_THROW(helper.try_lock_exclusive());

  // Once the first agent ends, the directory is free again.
  helper.close();
  // Both must be released: closing the helper frees update.lock and closing agent_lock ends the
  // first agent's claim.
  first.agent_lock.close();
  EXPECT_NO_THROW(open_data_dir(root_));
}

TEST_F(DataDirTest, UpdateInProgressTouchesNothingElse) {
  auto helper = LockFile::open(root_ / "update.lock");
  helper.try_lock_exclusive();
  try {
    open_data_dir(root_);
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Tavorin update is in progress");
    EXPECT_EQ(e.chain().size(), 2u);
  }
  // Only the existing update.lock is present: no agent.lock, spool, downloads or logs were made.
  EXPECT_EQ(entries(root_), std::set<std::string>{"update.lock"});
}

TEST_F(DataDirTest, UpgradeStartSkipsTheUpdateLock) {
  auto helper = LockFile::open(root_ / "update.lock");
  helper.try_lock_exclusive();
  ::setenv("TAVORIN_UPGRADE_START", "1", 1);
  // With the variable set, the busy update.lock does not stop the open.
  auto data = open_data_dir(root_);
  EXPECT_TRUE(fs::exists(data.path / "agent.lock"));
  // The agent holds "agent.lock" even so.
  EXPECT_THROW(lock_data_dir(data.path), Error);
}

TEST_F(DataDirTest, FileInThePlaceOfTheDirectoryIsAnOsError) {
  { std::ofstream(root_ / "file") << "x"; }
  try {
    open_data_dir(root_ / "file");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // An OS failure is a single chain entry with a nonzero error code, unlike the two-entry
    // refusals above.
    EXPECT_EQ(e.chain().size(), 1u);
    EXPECT_TRUE(e.code());
  }
}

}  // namespace
