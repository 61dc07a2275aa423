/*
 * Tests installed_bundle and the Updater's shared cancel state. installed_bundle yields the bundle
 * folder for an executable inside a complete bundle with the exact expected name, and nothing
 * otherwise. Bundle builds a minimal bundle in a per-test temp root: Info.plist, the agent
 * executable and an empty web folder, with a data folder beside it.
 */
#include "agent/updates/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using updates::installed_bundle;

namespace {

class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("updater-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    make_bundle(root / "Tavorin.app");
    data = root / "data";
    fs::create_directories(data);
  }
  void TearDown() override { fs::remove_all(root); }

  static void make_bundle(const fs::path& app) {
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources" / "web");
    std::ofstream(app / "Contents" / "Info.plist") << "plist";
    std::ofstream(app / "Contents" / "MacOS" / "tavorin-agent") << "exe";
  }
  fs::path exe(const fs::path& app) const { return app / "Contents" / "MacOS" / "tavorin-agent"; }
  fs::path web(const fs::path& app) const { return app / "Contents" / "Resources" / "web"; }

  fs::path root;
  fs::path data;
};

}  // namespace

TEST_F(Bundle, IntactBundleIsSupported) {
  const fs::path app = root / "Tavorin.app";
  EXPECT_EQ(installed_bundle(exe(app), web(app), data, 38761), app);
  // Started through a symbolic link into the bundle: the canonical path counts.
  fs::create_symlink(exe(app), root / "link");
  EXPECT_EQ(installed_bundle(root / "link", web(app), data, 38761), app);
}

TEST_F(Bundle, EveryFailedTestMakesItUnsupported) {
  const fs::path app = root / "Tavorin.app";
  // Each check breaks one condition: port 0, a web folder outside the bundle, then a data folder
  // inside the bundle.
  EXPECT_FALSE(installed_bundle(exe(app), web(app), data, 0));
  EXPECT_FALSE(installed_bundle(exe(app), root / "elsewhere", data, 38761));
  EXPECT_FALSE(installed_bundle(exe(app), web(app), app / "Contents", 38761));
  EXPECT_FALSE(installed_bundle(exe(app), web(app), app, 38761));
  // The name must match exactly, case included, even when the contents are complete.
  for (const char* name : {"tavorin.app", "Tavorin.app2", "Other.app"}) {
    const fs::path other = root / name;
    make_bundle(other);
    EXPECT_FALSE(installed_bundle(exe(other), web(other), data, 38761)) << name;
  }
  // Without Info.plist the bundle counts as incomplete.
  fs::remove(app / "Contents" / "Info.plist");
  EXPECT_FALSE(installed_bundle(exe(app), web(app), data, 38761));
  // A copy of the executable outside the bundle is rejected even with the bundle's web folder.
  std::ofstream(root / "tavorin-agent") << "copy";
  EXPECT_FALSE(installed_bundle(root / "tavorin-agent", web(app), data, 38761));
}

TEST(Updater, TestExecutableIsNotAnInstallation) {
  const auto updater = updates::Updater::create("web", "data", 38761, {});
  EXPECT_FALSE(updater.install());
  // Copies share one cancel flag and one lock: cancelling through the copy is seen by the
  // original, and both return the same lock.
  EXPECT_FALSE(updater.cancel().is_cancelled());
  auto copy = updater;
  copy.cancel().cancel();
  EXPECT_TRUE(updater.cancel().is_cancelled());
  EXPECT_EQ(copy.lock(), updater.lock());
}
