/*
 * Tests startup_lock, the shared lock on update.lock that starting agents take and that the update
 * helper must hold exclusively. Each test gets a fresh mkdtemp folder and a cleared
 * TAVORIN_UPGRADE_START, so a variable set in an earlier test cannot skip the lock. Any number of
 * agents share the lock; the helper's exclusive try fails while any agent holds it, and an agent
 * is refused while the helper holds it.
 */
#include "agent/upgrade/startup_lock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "protocol/error.hpp"

namespace fs = std::filesystem;
using tavorin::Error;
using upgrade::LockFile;
using upgrade::startup_lock;

namespace {

class StartupLock : public testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TAVORIN_UPGRADE_START");
    std::string tmpl = (fs::temp_directory_path() / "startup-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::unsetenv("TAVORIN_UPGRADE_START");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(StartupLock, AgentsStartingTogetherShareTheLockAndKeepTheHelperOut) {
  auto first = startup_lock(dir_);
  auto second = startup_lock(dir_);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(fs::exists(dir_ / "update.lock"));

  auto helper = LockFile::open(dir_ / "update.lock");
  EXPECT_THROW(helper.try_lock_exclusive(), Error);
  // Releasing one of two shared holders is not enough; the helper can lock only after both are
  // reset.
  first.reset();
  EXPECT_THROW(helper.try_lock_exclusive(), Error);
  second.reset();
  EXPECT_NO_THROW(helper.try_lock_exclusive());
}

TEST_F(StartupLock, HelperHoldingTheLockRefusesTheAgent) {
  auto helper = LockFile::open(dir_ / "update.lock");
  helper.try_lock_exclusive();
  try {
    startup_lock(dir_);
    FAIL() << "expected a refusal";
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.message(), "Tavorin update is in progress");
    // The refusal carries resource_unavailable_try_again under the in-progress message, with one
    // more entry in the chain.
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
}

TEST_F(StartupLock, UpgradeStartSkipsTheLockEvenWhenEmpty) {
  // The helper that starts the agent holds the lock itself.
  {
    auto helper = LockFile::open(dir_ / "update.lock");
    helper.try_lock_exclusive();
    ::setenv("TAVORIN_UPGRADE_START", "1", 1);
    EXPECT_FALSE(startup_lock(dir_).has_value());
  }
  fs::remove(dir_ / "update.lock");
  ::setenv("TAVORIN_UPGRADE_START", "", 1);
  // Even set to an empty string, the variable skips the lock, and no lock file is created.
  EXPECT_FALSE(startup_lock(dir_).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "update.lock"));
}

TEST_F(StartupLock, OpenFailureIsTheBareOsError) {
  try {
    // A missing folder fails at open, and the error is the plain OS error with no message wrapped
    // around it.
    startup_lock(dir_ / "missing");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u);
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
