/*
 * Exercises the file primitives that the transfer code builds on: opening with close-on-exec,
 * exclusive creation, positioned reads and writes, links that never replace, unlink, status
 * classification and folder sync. Every failure surfaces as a tavorin::Error whose code carries
 * the errno, which errno_of pulls out so that each case can compare one number. The fault seam is
 * checked last: an armed rule fails or ends the process at the n-th call that matches its
 * operation and path, and a trace records every operation in order.
 */
#include "agent/files/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/files/fault.hpp"
#include "protocol/error.hpp"
#include "support.hpp"

namespace files::test {
namespace {

// Returns the errno of the tavorin::Error that fn throws, or 0 when fn returns normally; an
// exception of any other type passes through to the test.
int errno_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavorin::Error& e) {
    return e.code().value();
  }
  return 0;
}

class DurableTest : public ::testing::Test {
 protected:
  // Declared before dir_, so by member order it is built before the temporary folder and destroyed
  // after it.
  fault::Scope seam_;
  TempDir dir_;
  fs::path at(const char* name) const { return dir_.path() / name; }
};

TEST_F(DurableTest, EveryDescriptorIsCloseOnExec) {
  write_file(at("f"), "x");
  std::vector<File> opened;
  opened.push_back(open_read(at("f")));
  opened.push_back(open_write(at("f")));
  opened.push_back(open_folder(dir_.path()));
  opened.push_back(create_new(at("g")));
  for (const auto& f : opened) {
    // Every kind of open, including the folder and the exclusive create, must set FD_CLOEXEC.
    EXPECT_TRUE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC) << f.path();
  }
  // Only the read-side open is checked for O_NONBLOCK here; the FIFO test below shows why that
  // open needs it.
  EXPECT_TRUE(fcntl(opened[0].fd(), F_GETFL) & O_NONBLOCK);
}

TEST_F(DurableTest, CreateNewIsExclusiveAndNarrowedByUmask) {
  // The old umask is put back right after the one create, so no other call in the test sees 027;
  // the 0640 check shows the process umask narrows the new file's mode.
  mode_t old = umask(027);
  File f = create_new(at("new"));
  umask(old);
  struct stat st;
  ASSERT_EQ(fstat(f.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  write_file(at("taken"), "keep");
  EXPECT_EQ(errno_of([&] { create_new(at("taken")); }), EEXIST);
  EXPECT_EQ(read_file(at("taken")), "keep");
  // A dangling symbolic link is an existing name too: nothing is created through it.
  fs::create_symlink(at("target"), at("link"));
  EXPECT_EQ(errno_of([&] { create_new(at("link")); }), EEXIST);
  EXPECT_FALSE(fs::exists(at("target")));
}

TEST_F(DurableTest, OpenWriteNeitherCreatesNorTruncates) {
  EXPECT_EQ(errno_of([&] { open_write(at("missing")); }), ENOENT);
  EXPECT_FALSE(fs::exists(at("missing")));
  write_file(at("f"), "abcdef");
  File f = open_write(at("f"));
  write_at(f, 2, std::vector<std::uint8_t>{'X', 'Y'});
  EXPECT_EQ(read_file(at("f")), "abXYef");
}

TEST_F(DurableTest, OpensOfFifoNeverBlock) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  File r = open_read(at("fifo"));  // would wait for a writer without O_NONBLOCK
  std::vector<std::uint8_t> buf(16);
  // A FIFO has no positions, so the positioned read is refused with ESPIPE rather than blocking or
  // reading.
  EXPECT_EQ(errno_of([&] { read_at(r, 0, buf); }), ESPIPE);
  // Without a reader: ENXIO at once. With one (r above): the positioned write fails.
  EXPECT_NE(errno_of([&] {
              File w = open_write(at("fifo"));
              write_at(w, 0, std::vector<std::uint8_t>{1});
            }),
            0);
  // Assigning an empty File closes r, the FIFO's only reader, so the next non-blocking open for
  // writing gets ENXIO at once.
  r = File();
  EXPECT_EQ(errno_of([&] { open_write(at("fifo")); }), ENXIO);
}

TEST_F(DurableTest, ReadAndWriteAtOffsets) {
  File f = create_new(at("f"));
  std::string data = pattern(300'000);
  write_at(f, 5, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  File r = open_read(at("f"));
  std::vector<std::uint8_t> out(400'000);
  // The file holds 300,005 bytes, so asking for 400,000 from offset 5 returns the 300,000 written
  // there and stops at the end.
  size_t n = read_at(r, 5, out);
  ASSERT_EQ(n, data.size()) << "stops at the end of the file";
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), data);
  // A read that starts past the end returns 0 bytes instead of an error.
  EXPECT_EQ(read_at(r, 1'000'000, out), 0u);
  truncate(f, 7);
  EXPECT_EQ(stat_path(at("f")).size, 7u);
}

TEST_F(DurableTest, LinkNeverReplaces) {
  write_file(at("a"), "first");
  write_file(at("b"), "second");
  EXPECT_EQ(errno_of([&] { link_new(at("a"), at("b")); }), EEXIST);
  EXPECT_EQ(read_file(at("b")), "second");
  link_new(at("a"), at("c"));
  struct stat sa, sc;
  ASSERT_EQ(stat(at("a").c_str(), &sa), 0);
  ASSERT_EQ(stat(at("c").c_str(), &sc), 0);
  // The same inode shows that c is a second name for a's file, not a copy.
  EXPECT_EQ(sa.st_ino, sc.st_ino);
  EXPECT_EQ(errno_of([&] { link_new(at("missing"), at("d")); }), ENOENT);
}

TEST_F(DurableTest, UnlinkTreatsMissingAsAbsentAndKeepsFolders) {
  write_file(at("f"), "x");
  EXPECT_TRUE(unlink_file(at("f")));
  // A name that is already absent gives false instead of an error, so removing twice is harmless.
  EXPECT_FALSE(unlink_file(at("f")));
  fs::create_directory(at("d"));
  // A folder is refused with a nonzero errno and left in place.
  EXPECT_NE(errno_of([&] { unlink_file(at("d")); }), 0);
  EXPECT_TRUE(fs::is_directory(at("d")));
}

TEST_F(DurableTest, StatusClassification) {
  write_file(at("f"), "12345");
  fs::create_directory(at("d"));
  fs::create_symlink(at("f"), at("link"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    const char* path;
    Kind followed;
    Kind entry;
  } cases[] = {
      {"f", Kind::regular, Kind::regular},     {"d", Kind::other, Kind::other},
      {"link", Kind::regular, Kind::other},    {"fifo", Kind::other, Kind::other},
      {"missing", Kind::absent, Kind::absent}, {"f/below", Kind::absent, Kind::absent},
  };
  for (const auto& c : cases) {
    // followed is the kind seen through symbolic links and entry the kind of the name itself;
    // "f/below" counts as absent even though a file sits where a folder is expected.
    EXPECT_EQ(stat_path(at(c.path)).kind, c.followed) << c.path;
    EXPECT_EQ(lstat_path(at(c.path)).kind, c.entry) << c.path;
  }
  EXPECT_EQ(stat_path(at("link")).size, 5u);
  EXPECT_EQ(stat_file(open_read(at("f"))).size, 5u);
}

TEST_F(DurableTest, StatusErrorOtherThanAbsenceIsReported) {
  // The rule fails the first stat whose path contains "f" with EACCES, to show that an error other
  // than absence is thrown and not reported as Kind::absent.
  fault::arm({fault::Op::stat, "f", 1, EACCES});
  EXPECT_EQ(errno_of([&] { stat_path(at("f")); }), EACCES);
  if (geteuid() == 0) return;  // root reads every folder
  fs::create_directory(at("locked"));
  write_file(at("locked") / "f", "x");
  fs::permissions(at("locked"), fs::perms::none);
  EXPECT_EQ(errno_of([&] { stat_path(at("locked") / "f"); }), EACCES);
  // Permissions are restored so that the temporary folder can be removed afterwards.
  fs::permissions(at("locked"), fs::perms::owner_all);
}

TEST_F(DurableTest, SyncFolderOfMissingFolderFails) {
  sync_folder(dir_.path());
  EXPECT_EQ(errno_of([&] { sync_folder(at("missing")); }), ENOENT);
}

TEST_F(DurableTest, FaultSeamFailsTheNthMatchingCallAndRecordsOrder) {
  write_file(at("a.part"), "x");
  write_file(at("b.send"), "y");
  fault::start_trace();
  // Fails only the second sync of a path containing ".part": calls on b.send neither match nor
  // count. The trace ends with six events: two opens, sync a, sync b, the failing sync a, and the
  // last sync a, so a failed call is recorded too.
  fault::arm({fault::Op::sync, ".part", 2, EIO});
  File a = open_write(at("a.part"));
  File b = open_write(at("b.send"));
  sync(a);
  sync(b);  // another path: does not count
  EXPECT_EQ(errno_of([&] { sync(a); }), EIO);
  sync(a);  // fired once only
  auto t = fault::trace();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], (fault::Event{fault::Op::open, at("a.part").string()}));
  EXPECT_EQ(t[2].op, fault::Op::sync);
  EXPECT_EQ(t[3].path, at("b.send").string());
  // After reset nothing is traced any more, so the next sync leaves the trace empty.
  fault::reset();
  sync(a);
  EXPECT_TRUE(fault::trace().empty());
}

TEST_F(DurableTest, CrashPointEndsTheProcessBeforeTheOperation) {
  write_file(at("f"), "x");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The crash rule ends the child just before its first unlink, so the file is still there and
    // the exit status is the crash code 86, not the 0 that reaching _exit would give.
    fault::arm({.op = fault::Op::unlink, .path_contains = "", .nth = 1, .crash = true});
    unlink_file(at("f"));
    _exit(0);
  }
  int status_code = 0;
  ASSERT_EQ(waitpid(pid, &status_code, 0), pid);
  ASSERT_TRUE(WIFEXITED(status_code));
  EXPECT_EQ(WEXITSTATUS(status_code), 86);
  EXPECT_TRUE(fs::exists(at("f")));
}

}  // namespace
}  // namespace files::test
