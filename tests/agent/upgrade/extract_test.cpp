/*
 * Tests `upgrade::unpack`, which extracts a zip package into a target folder, using archives built
 * with `ziptest::write`. Each test gets a fresh temporary root holding a "staging" folder for the
 * package and its "unpacked" target, and an "outside" folder with one file that a climbing entry
 * could hit. Besides each test's own checks, most confirm that nothing outside "unpacked" appeared
 * or vanished. The cases cover kept modes and inner links, refused names, links and file types,
 * the entry, byte, name-length and depth limits at and beyond their edge, and packages that are
 * not zips or do not exist.
 */
#include "agent/upgrade/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "protocol/error.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using ziptest::file_entry;
using ziptest::folder_entry;
using ziptest::link_entry;

namespace {

class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place and creates the folder, giving each test a root of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "extract-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "staging");
    fs::create_directories(root / "outside");
    // A file outside the target; an extraction that escaped could replace or add paths next to it.
    std::ofstream(root / "outside" / "keep") << "keep";
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path package() const { return root / "staging" / "package.zip"; }
  fs::path unpacked() const { return root / "staging" / "unpacked"; }

  // Every path under the test folder except the package and what lies in "unpacked".
  std::set<std::string> outside_unpacked() const {
    // The expected result of a clean run is exactly {"outside", "outside/keep", "staging"}: the
    // package, the target folder and everything under the target are left out.
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const fs::path p = it->path();
      if (p == package() || p == unpacked()) continue;
      if (p.string().starts_with(unpacked().string() + "/")) {
        // Stops the walk from descending through a link found inside the target.
        if (it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      out.insert(p.lexically_relative(root).string());
    }
    return out;
  }

  fs::path root;
};

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Uses lstat so a link's own mode is read, keeps the permission and special bits (07777), and
// gives 0 when the path is absent.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(Extract, GoodPackageKeepsModesAndInnerLinks) {
  const std::string app = upgrade::package_bundle().string();
  // The package must hold the bundle under a folder named for a Linux target triple.
  EXPECT_TRUE(app.starts_with("linux-") && app.ends_with("-unknown-linux-gnu/Tavorin.app")) << app;
  ziptest::write(package(),
                 {
                     folder_entry(app + "/"),
                     file_entry(app + "/Contents/Info.plist", "plist"),
                     file_entry(app + "/Contents/MacOS/tavorin-agent", "#!/bin/sh\n", 0755),
                     link_entry(app + "/Contents/MacOS/web", "../Resources/web"),
                     file_entry(app + "/Contents/Resources/web/index.html", "<html>"),
                     file_entry(app + "/Contents/Resources/private", "p", 0600),
                 });
  // Under umask 077 anything created with default modes would lose group and other bits, so the
  // 0755 and 0644 checks pass only if unpack sets each mode itself.
  const mode_t old = ::umask(077);  // the modes must not depend on it
  const fs::path bundle = upgrade::unpack(package(), unpacked());
  ::umask(old);
  EXPECT_EQ(bundle, unpacked() / upgrade::package_bundle());
  EXPECT_EQ(mode_of(bundle / "Contents/MacOS/tavorin-agent"), 0755u);
  EXPECT_EQ(mode_of(bundle / "Contents/Info.plist"), 0644u);
  EXPECT_EQ(mode_of(bundle / "Contents/Resources/private"), 0600u);
  EXPECT_EQ(mode_of(bundle), 0755u);
  // No entry names Resources/web; it is created on the way to index.html and still gets 0755.
  EXPECT_EQ(mode_of(bundle / "Contents/Resources/web"), 0755u);  // made on the way
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/MacOS/web"), "../Resources/web");
  // Reading index.html through the link shows its relative target resolves inside the bundle.
  std::ifstream index(bundle / "Contents/MacOS/web/index.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(index), {}), "<html>");
  EXPECT_EQ(outside_unpacked(), (std::set<std::string>{"outside", "outside/keep", "staging"}));
}

TEST_F(Extract, HostileEntriesAreRefusedAndNothingLandsOutside) {
  // Twice the byte limit that unpack is given below.
  const std::string two_mib(2 * 1'048'576, 'z');
  struct Case {
    std::string what;
    std::vector<ziptest::Entry> entries;
    std::string reason;  // start of the cause
  };
  // In "link through a link", d/up resolves to the package root, so esc = d/up/.. resolves one
  // level above it; in "write through a link", writing l/f must not follow l to the outside
  // folder; "path deeper than 32 levels" has 33 parts.
  const Case cases[] = {
      {"climbing name", {file_entry("../x", "x")}, "invalid part in entry name: ../x"},
      {"climbing inner name", {file_entry("a/../../x", "x")}, "invalid part in entry name"},
      {"absolute name", {file_entry("/abs", "x")}, "absolute entry name: /abs"},
      {"empty part", {file_entry("a//b", "x")}, "invalid part in entry name"},
      {"dot part", {file_entry("./a", "x")}, "invalid part in entry name"},
      // The zip reader turns backslashes into slashes; what is left is checked as any name.
      {"backslash climbing", {file_entry("..\\x", "x")}, "invalid part in entry name: ../x"},
      {"absolute link", {link_entry("l", "/etc")}, "absolute link: l"},
      {"climbing link", {link_entry("d/l", "../../x")}, "link leads out of the package: d/l"},
      {"link through a link",
       {link_entry("d/up", ".."), link_entry("esc", "d/up/..")},
       "link leads out of the package: esc"},
      {"write through a link",
       {link_entry("l", "outside"), file_entry("l/f", "x")},
       "open folder l: "},
      {"link over a folder made", {file_entry("l/f", "x"), link_entry("l", "outside")}, "link l: "},
      {"link target over 1024 bytes",
       {link_entry("l", std::string(1025, 'a'))},
       "link target longer than 1024 bytes"},
      {"empty link", {link_entry("l", "")}, "empty link target: l"},
      {"character device", {{"c", "", S_IFCHR | 0644}}, "not a file, folder or link: c"},
      {"socket", {{"s", "", S_IFSOCK | 0644}}, "not a file, folder or link: s"},
      {"same name twice", {file_entry("a", "1"), file_entry("a", "2")}, "repeated name: a"},
      {"file then folder", {file_entry("a", "1"), folder_entry("a/")}, "repeated name: a/"},
      {"over the byte limit", {file_entry("big", two_mib)}, "more than 1048576 bytes unpacked"},
      {"over the entry limit",
       {file_entry("1", ""), file_entry("2", ""), file_entry("3", ""), file_entry("4", ""),
        file_entry("5", "")},
       "more than 4 entries"},
      // Four folders made on the way and the file: five inodes for one entry.
      {"folders of a path count as entries", {file_entry("a/b/c/d/f", "")}, "more than 4 entries"},
      {"folders of a folder entry count", {folder_entry("a/b/c/d/e/")}, "more than 4 entries"},
      {"folders of a link count", {link_entry("a/b/c/d/l", "x")}, "more than 4 entries"},
      {"name over 1024 bytes",
       {file_entry(std::string(1025, 'n'), "")},
       "entry name longer than 1024 bytes"},
      {"path deeper than 32 levels",
       {folder_entry(repeat("d/", 33))},
       "entry deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    // Each case starts from an absent target so what an earlier case left cannot affect it.
    fs::remove_all(unpacked());
    ziptest::write(package(), c.entries);
    try {
      // Four entries and 1 MiB keep the limit cases small; every case must throw before returning.
      upgrade::unpack(package(), unpacked(), {.entries = 4, .bytes = 1'048'576});
      ADD_FAILURE() << c.what << ": unpacked";
    } catch (const tavorin::Error& e) {
      // The outer message is the same for every refusal; the second chain element holds the
      // specific cause.
      EXPECT_EQ(e.message(), "could not extract update") << c.what;
      ASSERT_EQ(e.chain().size(), 2u) << c.what;
      EXPECT_TRUE(e.chain()[1].starts_with(c.reason)) << c.what << ": " << e.chain()[1];
    }
    EXPECT_EQ(outside_unpacked(), (std::set<std::string>{"outside", "outside/keep", "staging"}))
        << c.what;
    // A file cut short by the byte limit may remain, but never longer than the limit.
    if (fs::exists(unpacked() / "big")) {
      EXPECT_LE(fs::file_size(unpacked() / "big"), 1'048'576u);
    }
  }
}

TEST_F(Extract, NameAndDepthLimitsAdmitTheirEdge) {
  // 32 parts in 1,024 bytes: 31 of 32 letters, then one.
  const std::string edge = repeat(std::string(32, 'e') + "/", 31) + "f";
  ASSERT_EQ(edge.size(), 1024u);
  ziptest::write(package(), {file_entry(edge, "x")});
  upgrade::unpack(package(), unpacked());
  EXPECT_TRUE(fs::is_regular_file(unpacked() / edge));
}

// A target is refused as its entry is read, before anything after it: a
// package of thousands of long targets is never held. Targets count as bytes.
TEST_F(Extract, LinkTargetsAreBoundedAsTheyAreRead) {
  // 511 × 2 = 1022 plus "aa" gives 1024, the longest target accepted.
  const std::string edge = repeat("a/", 511) + "aa";
  ASSERT_EQ(edge.size(), 1024u);
  ziptest::write(package(), {link_entry("edge", edge)});
  upgrade::unpack(package(), unpacked());
  EXPECT_EQ(fs::read_symlink(unpacked() / "edge"), edge);

  // Gives the innermost cause of a refusal, or "unpacked" when extraction succeeded.
  auto refusal = [&](const std::vector<ziptest::Entry>& entries, upgrade::ExtractLimits limits) {
    fs::remove_all(unpacked());
    ziptest::write(package(), entries);
    try {
      upgrade::unpack(package(), unpacked(), limits);
      return std::string("unpacked");
    } catch (const tavorin::Error& e) {
      return e.chain().back();
    }
  };
  // Deflated, such targets cost a few bytes each in the package.
  const std::string long_target = repeat("a/", 8 * 1024);
  // Default limits apply; l1 is refused, so neither it nor the later "after" entry exists on disk.
  EXPECT_EQ(refusal({link_entry("l1", long_target), link_entry("l2", long_target),
                     file_entry("after", "x")},
                    {}),
            "link target longer than 1024 bytes");
  EXPECT_FALSE(fs::exists(fs::symlink_status(unpacked() / "l1")));
  EXPECT_FALSE(fs::exists(unpacked() / "after"));
  // The sizes give 1000, then 1001, then 2001 bytes; only l2's target passes 1500, so the refusal
  // shows targets count toward the byte limit.
  EXPECT_EQ(refusal({link_entry("l1", std::string(1000, 'a')), file_entry("f", "x"),
                     link_entry("l2", std::string(1000, 'b'))},
                    {.bytes = 1500}),
            "more than 1500 bytes unpacked");
}

// The zip reader reports a FIFO entry as a regular file (and a hard link not
// at all); whichever way it reads one, no FIFO ever appears on disk.
TEST_F(Extract, FifoEntryNeverBecomesAFifo) {
  // The entry's mode carries S_IFIFO; either outcome passes as long as no FIFO is made.
  ziptest::write(package(), {{"p", "", S_IFIFO | 0644}});
  try {
    upgrade::unpack(package(), unpacked());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unpacked() / "p")));
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.chain().back(), "not a file, folder or link: p");
    EXPECT_FALSE(fs::exists(fs::symlink_status(unpacked() / "p")));
  }
}

TEST_F(Extract, UnreadablePackages) {
  // Text that is not a zip fails as an extraction error.
  std::ofstream(package()) << "not a zip at all";
  try {
    upgrade::unpack(package(), unpacked());
    ADD_FAILURE() << "unpacked";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.message(), "could not extract update");
  }
  // A missing package is the I/O error itself.
  fs::remove(package());
  try {
    upgrade::unpack(package(), unpacked());
    ADD_FAILURE() << "unpacked";
  } catch (const tavorin::Error& e) {
    // A missing package reports the file system's own error code.
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.message();
  }
}

}  // namespace
