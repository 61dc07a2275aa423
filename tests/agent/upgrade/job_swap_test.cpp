/*
 * Tests the upgrade job record and the two folder operations the swap relies on. Job::json must
 * write a fixed compact key order that Job::parse reads back. parse accepts unknown keys but
 * rejects a missing, repeated or mistyped field and any text after the object. The Folder fixture
 * gives each test its own scratch folder, where replace is checked to exchange the staged next
 * folder with the install in both directions, and remove_tree to delete a tree without touching
 * what its links point to.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agent/upgrade/job.hpp"
#include "agent/upgrade/process.hpp"
#include "agent/upgrade/remove_tree.hpp"
#include "protocol/error.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns the outcome of Job::parse into one string, "ok" or the error message, so table-driven
// cases can be compared with a single expectation.
std::string parse_error(std::string_view text) {
  try {
    upgrade::Job::parse(text);
    return "ok";
  } catch (const tavorin::Error& e) {
    return e.message();
  }
}

TEST(Job, WritesCompactlyAndReadsBack) {
  const upgrade::Job job{.install = "/opt/a b/Tavorin.app",
                         .root = "/var/\"data\"",
                         .cwd = "/",
                         .origin = "http://127.0.0.1:38761",
                         .version = "0.2.0-preview.6",
                         .previous = "0.2.0-preview.5"};
  const std::string text = job.json();
  EXPECT_EQ(
      text,
      R"({"install":"/opt/a b/Tavorin.app","root":"/var/\"data\"","cwd":"/",)"
      R"("origin":"http://127.0.0.1:38761","version":"0.2.0-preview.6","previous":"0.2.0-preview.5"})");
  // The leading space and trailing newline show that parse accepts whitespace around the object.
  const upgrade::Job back = upgrade::Job::parse(" " + text + "\n");
  EXPECT_EQ(back.install, job.install);
  EXPECT_EQ(back.root, job.root);
  EXPECT_EQ(back.origin, job.origin);
  EXPECT_EQ(back.previous, job.previous);
}

TEST(Job, RefusesWhatItCannotTrust) {
  // A path that is not UTF-8 fails; changing it would send the helper elsewhere.
  upgrade::Job bad{.install = "/opt/\xff/Tavorin.app"};
  try {
    (void)bad.json();
    ADD_FAILURE() << "non-UTF-8 path written";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.message(), "job text is not valid UTF-8: install");
  }
  const std::string all =
      R"("install":"/a","root":"/r","cwd":"/","origin":"o","version":"v","previous":"p")";
  // An unknown key is accepted, so each case in the loop below fails only on the one thing it
  // breaks.
  EXPECT_EQ(parse_error("{" + all + R"(,"extra":1})"), "ok");
  // In order: previous missing, root given twice, text after the object, previous as a number, and
  // the fields given as an array instead of an object.
  for (const std::string& text : {
           std::string(R"({"install":"/a","root":"/r","cwd":"/","origin":"o","version":"v"})"),
           "{" + all + R"(,"root":"/x"})",
           "{" + all + "} x",
           std::string(
               R"({"install":"/a","root":"/r","cwd":"/","origin":"o","version":"v","previous":1})"),
           "[" + std::string(R"("/a","/r","/","o","v","p")") + "]",
       }) {
    EXPECT_NE(parse_error(text), "ok") << text;
  }
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs and tests apart; remove_all first clears
    // whatever a killed earlier run left.
    root = fs::temp_directory_path() /
           ("swap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(Folder, ReplaceExchangesAndExchangesBack) {
  const fs::path install = root / "Tavorin.app";
  const fs::path stage = root / ".stage";
  fs::create_directories(install);
  fs::create_directories(stage / "next");
  std::ofstream(install / "v") << "old";
  std::ofstream(stage / "next" / "v") << "new";
  // replace exchanges stage/next with install, so the old content lands in the stage and a second
  // call undoes the first.
  upgrade::replace(stage, install);
  EXPECT_EQ(read_file(install / "v"), "new");
  EXPECT_EQ(read_file(stage / "next" / "v"), "old");
  upgrade::replace(stage, install);
  EXPECT_EQ(read_file(install / "v"), "old");

  // With next gone, replace must throw a two-level error and leave install exactly as it was.
  fs::remove_all(stage / "next");
  try {
    upgrade::replace(stage, install);
    ADD_FAILURE() << "exchanged with nothing";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.message(), "could not replace application");
    EXPECT_EQ(e.chain().size(), 2u);
  }
  EXPECT_EQ(read_file(install / "v"), "old");
}

TEST_F(Folder, RemoveTreeNeverFollowsLinks) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "k";
  const fs::path stage = root / "stage";
  fs::create_directories(stage / "a" / "b");
  std::ofstream(stage / "a" / "b" / "f") << "x";
  // A folder link and a file link both point outside the stage; if remove_tree followed either
  // one, outside/keep would be gone.
  fs::create_directory_symlink(outside, stage / "a" / "link");
  fs::create_symlink(outside / "keep", stage / "file-link");
  upgrade::remove_tree(stage);
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(read_file(outside / "keep"), "k");
}

}  // namespace
