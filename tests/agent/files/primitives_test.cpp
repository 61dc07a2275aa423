/*
 * Checks the spool and download primitives: how spool and download paths are built, file hashing,
 * removing a partial file with a spool folder sync, matching an existing download against a
 * transfer's size and hash, and cutting a partial file back to its durable offset. Each test works
 * in the FilesTest fixture's temporary folders and context. The fault layer either arms one
 * failure with an errno for an operation on a path, or records a trace of operations so a test can
 * check which calls ran and in what order.
 */
#include "agent/files/primitives.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "agent/files/durable.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using protocol::Direction;
using Op = fault::Op;

class PrimitivesTest : public FilesTest {
 protected:
  // Counts the folder syncs of the spool in the trace.
  int spool_syncs() const {
    // Only events whose path equals the spool folder count, so syncs of other folders are ignored;
    // the count is meaningful only after fault::start_trace.
    int n = 0;
    for (const auto& e : fault::trace())
      if (e.op == Op::sync_dir && e.path == spool().string()) ++n;
    return n;
  }
};

// Every case uses the same transfer id, so the transfer name never reaches the spool file name and
// only the direction picks the .part or .send suffix; a name like ../../etc/passwd cannot leave
// the spool.
TEST_F(PrimitivesTest, SpoolNamesDependOnDirectionOnly) {
  struct Case {
    Direction direction;
    const char* name;
    const char* file;
  } cases[] = {
      {Direction::incoming, "report.pdf", "0f8fad5b-d9cb-469f-a165-70867728950e.part"},
      {Direction::outgoing, "report.pdf", "0f8fad5b-d9cb-469f-a165-70867728950e.send"},
      {Direction::incoming, "../../etc/passwd", "0f8fad5b-d9cb-469f-a165-70867728950e.part"},
      {Direction::outgoing, "", "0f8fad5b-d9cb-469f-a165-70867728950e.send"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spool_path(ctx_, transfer(c.direction, c.name)), spool() / c.file) << c.name;
  }
}

// An empty name and "..", which give no usable name, fall back to the suffix "download" after the
// id.
TEST_F(PrimitivesTest, DownloadNamesUseTheIdAndTheSafeName) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"report.pdf", "0f8fad5b-d9cb-469f-a165-70867728950e-report.pdf"},
      {"", "0f8fad5b-d9cb-469f-a165-70867728950e-download"},
      {"...", "0f8fad5b-d9cb-469f-a165-70867728950e-download"},
  };
  protocol::Settings settings{downloads().string(), 100};
  for (const auto& c : cases) {
    auto t = transfer(Direction::incoming, c.name);
    EXPECT_EQ(download_path(settings, t), downloads() / c.file) << c.name;
  }
  // A name with separators stays one entry inside the folder.
  auto t = transfer(Direction::incoming, "../../etc/passwd");
  // Comparing the parent shows separators in the name give no nested or escaping path.
  EXPECT_EQ(download_path(settings, t).parent_path(), downloads());
  // The folder is whatever the settings name now, also for published transfers.
  settings.download_dir = (dir_.path() / "elsewhere").string();
  // The path is derived from the settings at each call, so changing download_dir moves it at once.
  EXPECT_EQ(download_path(settings, t).parent_path(), dir_.path() / "elsewhere");
}

TEST_F(PrimitivesTest, HashFile) {
  write_file(dir_.path() / "empty", "");
  EXPECT_EQ(hash_file(dir_.path() / "empty"), empty_sha256);
  write_file(dir_.path() / "abc", "abc");
  EXPECT_EQ(hash_file(dir_.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Longer than the 1 MiB buffer, so the digest spans several reads.
  write_file(dir_.path() / "big", std::string(chunk_size + 1, 'a'));
  // The trace starts after the file is written, so only hash_file's own reads are counted.
  fault::start_trace();
  EXPECT_EQ(hash_file(dir_.path() / "big").size(), 64u);
  int reads = 0;
  for (const auto& e : fault::trace()) reads += e.op == Op::read;
  // For chunk_size + 1 bytes: the first read returns chunk_size bytes, the second 1 byte, the
  // third 0 at end of file.
  EXPECT_EQ(reads, 3) << "two reads with data, one that finds the end";
  EXPECT_THROW(hash_file(dir_.path() / "missing"), tavorin::Error);
}

TEST_F(PrimitivesTest, RemovePartial) {
  fault::start_trace();
  auto in = transfer(Direction::incoming);
  remove_partial(ctx_, in);  // nothing there: success, and no sync
  EXPECT_EQ(spool_syncs(), 0);

  auto out = transfer(Direction::outgoing);
  write_file(spool_path(ctx_, out), "snapshot");
  write_file(spool_path(ctx_, in), "partial");
  // The outgoing and incoming spool files share the id but differ in suffix, so removing one
  // leaves the other.
  remove_partial(ctx_, out);
  EXPECT_FALSE(fs::exists(spool_path(ctx_, out)));
  EXPECT_TRUE(fs::exists(spool_path(ctx_, in)));
  auto t = fault::trace();
  ASSERT_GE(t.size(), 2u);
  // The spool sync is the last event, so it comes after the removal it makes durable.
  EXPECT_EQ(t[t.size() - 1], (fault::Event{Op::sync_dir, spool().string()}));
  EXPECT_EQ(spool_syncs(), 1);

  // A folder with the spool file's name is an error and stays.
  fs::remove(spool_path(ctx_, in));
  fs::create_directory(spool_path(ctx_, in));
  EXPECT_THROW(remove_partial(ctx_, in), tavorin::Error);
  EXPECT_TRUE(fs::is_directory(spool_path(ctx_, in)));
}

TEST_F(PrimitivesTest, RemovePartialReportsFolderSyncFailureThenSucceeds) {
  auto in = transfer(Direction::incoming);
  write_file(spool_path(ctx_, in), "x");
  // The folder sync fails after the unlink has happened, so the error is reported while the file
  // is already gone; the second call finds nothing and returns without throwing.
  fault::arm({Op::sync_dir, "spool", 1, EIO});
  EXPECT_THROW(remove_partial(ctx_, in), tavorin::Error);
  EXPECT_FALSE(fs::exists(spool_path(ctx_, in)));
  remove_partial(ctx_, in);
}

TEST_F(PrimitivesTest, MatchesDownloadTable) {
  const std::string content = pattern(1000);
  auto t = transfer(Direction::incoming);
  t.size = content.size();
  write_file(dir_.path() / "src", content);
  t.sha256 = hash_file(dir_.path() / "src");

  auto d = downloads();
  write_file(d / "same", content);
  write_file(d / "shorter", content.substr(1));
  write_file(d / "longer", content + "x");
  std::string other = content;
  other[500] ^= 1;
  write_file(d / "other", other);
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "same", d / "link");
  // A fifo would block a reader on open, so it has to be rejected as a non-regular file before any
  // read.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  write_file(dir_.path() / "notafolder", "x");

  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {d / "same", true},
      {d / "link", true},
      {d / "missing", false},
      {d / "folder", false},
      {d / "fifo", false},  // must not hang
      {d / "shorter", false},
      {d / "longer", false},
      {d / "other", false},
      // the download folder replaced by a regular file
      {dir_.path() / "notafolder" / "x", false},
  };
  // A link to a matching file matches, so links are followed; a path under a regular file gives
  // false rather than an error.
  for (const auto& c : cases) EXPECT_EQ(matches_download(c.path, t), c.expected) << c.path;

  auto upper = t;
  for (auto& ch : upper.sha256) ch = static_cast<char>(toupper(ch));
  // The hash is compared as written, so an uppercase hex digest of the same content does not
  // match.
  EXPECT_FALSE(matches_download(d / "same", upper));
}

TEST_F(PrimitivesTest, MatchesDownloadReadsNothingOnSizeMismatch) {
  auto t = transfer(Direction::incoming);
  t.size = 5;
  write_file(downloads() / "f", "123456");
  fault::start_trace();
  EXPECT_FALSE(matches_download(downloads() / "f", t));
  // A 6-byte file against an expected size of 5 is rejected from its status alone, with no open.
  for (const auto& e : fault::trace()) EXPECT_NE(e.op, Op::open);
}

TEST_F(PrimitivesTest, MatchesDownloadReportsUnreadableStatus) {
  auto t = transfer(Direction::incoming);
  // A status failure other than absence propagates as an error carrying its errno instead of
  // reading as "no match".
  fault::arm({Op::stat, "downloads", 1, EACCES});
  try {
    matches_download(downloads() / "f", t);
    FAIL() << "a permission error is not absence";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
}

TEST_F(PrimitivesTest, SyncDirOfMissingFolderIsNotFound) {
  try {
    sync_dir(dir_.path() / "missing");
    FAIL();
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// Example: a 3,500,000-byte file with offset 3,145,728 is cut to 3,145,728; a 3,000,000-byte file
// with that offset is too_short and left as it is; a missing file is cannot_open and is not
// created.
TEST_F(PrimitivesTest, TruncatePartialTable) {
  struct Case {
    const char* label;
    std::optional<size_t> file_size;  // none: no file
    uint64_t offset;
    CutStep step;
    uint64_t size_after;
  } cases[] = {
      {"longer is cut", 3'500'000, 3'145'728, CutStep::done, 3'145'728},
      {"exact stays", 1'048'576, 1'048'576, CutStep::done, 1'048'576},
      {"zero offset empties", 10, 0, CutStep::done, 0},
      {"shorter is never extended", 3'000'000, 3'145'728, CutStep::too_short, 3'000'000},
      {"missing", std::nullopt, 0, CutStep::cannot_open, 0},
  };
  for (const auto& c : cases) {
    auto t = transfer(Direction::incoming);
    t.offset = c.offset;
    auto path = spool_path(ctx_, t);
    fs::remove(path);
    std::string content = c.file_size ? pattern(*c.file_size) : "";
    if (c.file_size) write_file(path, content);
    CutResult r = truncate_partial(ctx_, t);
    EXPECT_EQ(r.step, c.step) << c.label;
    EXPECT_EQ(r.ok(), c.step == CutStep::done) << c.label;
    if (!c.file_size) {
      EXPECT_FALSE(fs::exists(path)) << c.label << ": nothing is created";
      continue;
    }
    EXPECT_EQ(fs::file_size(path), c.size_after) << c.label;
    EXPECT_EQ(read_file(path), content.substr(0, c.size_after)) << c.label;
  }
  auto t = transfer(Direction::incoming);
  t.offset = 5;
  write_file(spool_path(ctx_, t), "abc");
  // Offset 5 with a 3-byte file gives the too-short error with this message.
  EXPECT_EQ(truncate_partial(ctx_, t).error.value().message(),
            "acknowledged partial file is missing or shorter than its durable offset");
}

TEST_F(PrimitivesTest, TruncatePartialNamesTheFailingStepAndSyncsAfterTheCut) {
  auto t = transfer(Direction::incoming);
  t.offset = 1;
  auto path = spool_path(ctx_, t);
  write_file(path, "abc");
  fault::arm({Op::truncate, ".part", 1, EIO});
  EXPECT_EQ(truncate_partial(ctx_, t).step, CutStep::cut);
  fault::arm({Op::sync, ".part", 1, EIO});
  CutResult r = truncate_partial(ctx_, t);
  EXPECT_EQ(r.step, CutStep::sync);
  EXPECT_EQ(r.error->code().value(), EIO);
  // Tracing starts after the two armed failures, so only the successful call is recorded.
  fault::start_trace();
  ASSERT_TRUE(truncate_partial(ctx_, t).ok());
  auto trace = fault::trace();
  // Four events, with status, truncate and sync last and in that order, so the sync follows the
  // cut.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[1].op, Op::stat);
  EXPECT_EQ(trace[2].op, Op::truncate);
  EXPECT_EQ(trace[3].op, Op::sync);
}

}  // namespace
}  // namespace files::test
