/*
 * Tests how an outgoing transfer's spool snapshot is opened, read in chunks and, when it is
 * unusable, failed. Each test builds a transfer with `outgoing`, writes, damages or omits the file
 * at `spool_path`, then calls the function under test. A thrown `tavorin::Error` is turned into
 * its message chain and compared with expected texts. `fault::arm` makes the nth read, stat or
 * save fail with EIO.
 */
#include "agent/files/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "agent/files/fault.hpp"
#include "agent/files/primitives.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using protocol::Direction;
using protocol::TransferStatus;

class SnapshotTest : public StoreTest {
 protected:
  // `offset` is where `read_source_chunk` starts reading; `size` is the length the snapshot must
  // have.
  protocol::Transfer outgoing(uint64_t size, uint64_t offset = 0) {
    auto t = transfer(Direction::outgoing);
    t.size = size;
    t.offset = offset;
    return t;
  }
  fs::path snapshot(const protocol::Transfer& t) const { return spool_path(ctx_, t); }
};

// An empty result means `fn` returned without throwing. Exceptions other than `tavorin::Error`
// propagate and fail the test.
std::vector<std::string> chain_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavorin::Error& e) {
    return e.chain();
  }
  return {};
}

TEST_F(SnapshotTest, OpenSourceTable) {
  const std::string content = pattern(1000);
  struct Case {
    const char* label;
    enum { exact, shorter, longer, folder, fifo, missing } kind;
    std::vector<std::string> chain;  // empty: success; "*" stands for the OS text
  } cases[] = {
      {"exact", Case::exact, {}},
      {"one byte short", Case::shorter, {"source snapshot is incomplete"}},
      {"one byte long", Case::longer, {"source snapshot is incomplete"}},
      {"folder", Case::folder, {"source snapshot is incomplete"}},
      {"fifo (must not hang)", Case::fifo, {"source snapshot is incomplete"}},
      {"missing", Case::missing, {"source snapshot is missing", "*"}},
  };
  // Every case uses the same fixed transfer id and so the same path. Removing whatever the last
  // case left there, such as a folder or fifo, keeps the cases independent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = outgoing(content.size());
    fs::remove_all(snapshot(t));
    switch (c.kind) {
      case Case::exact:
        write_file(snapshot(t), content);
        break;
      case Case::shorter:
        write_file(snapshot(t), content.substr(1));
        break;
      case Case::longer:
        write_file(snapshot(t), content + "x");
        break;
      case Case::folder:
        fs::create_directory(snapshot(t));
        break;
      case Case::fifo:
        // A fifo with no writer would block a plain open. The case passes only if `open_source`
        // returns instead.
        ASSERT_EQ(mkfifo(snapshot(t).c_str(), 0600), 0);
        break;
      case Case::missing:
        break;
    }
    auto chain = chain_of([&] {
      File f = open_source(ctx_, t);
      // Runs only when `open_source` succeeded.
      EXPECT_EQ(lseek(f.fd(), 0, SEEK_CUR), 0) << "positioned at the start";
    });
    ASSERT_EQ(chain.size(), c.chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      // "*" skips the OS text's wording, but the size check above still requires that element to
      // be there.
      if (c.chain[i] != "*") {
        EXPECT_EQ(chain[i], c.chain[i]);
      }
    }
  }
}

TEST_F(SnapshotTest, ReadSourceChunkTable) {
  // This is 2.5 MiB. The table expects each chunk to be min(1'048'576, size - offset): 1 MiB at
  // offsets 0 and 1 MiB, 524'288 at 2 MiB, 0 at `size`, and an error past it.
  const uint64_t size = 2'621'440;
  const std::string content = pattern(size);
  auto base = outgoing(size);
  write_file(snapshot(base), content);
  struct Case {
    uint64_t offset;
    uint64_t length;
    const char* error;
  } cases[] = {
      {0, 1'048'576, nullptr},
      {1'048'576, 1'048'576, nullptr},
      {2'097'152, 524'288, nullptr},
      {size, 0, nullptr},
      {size + 1, 0, "source offset exceeds file size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto t = outgoing(size, c.offset);
    if (c.error) {
      EXPECT_EQ(chain_of([&] { read_source_chunk(ctx_, t); }), std::vector<std::string>{c.error});
      continue;
    }
    auto chunk = read_source_chunk(ctx_, t);
    ASSERT_EQ(chunk.size(), c.length);
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), content.substr(c.offset, c.length));
  }
}

TEST_F(SnapshotTest, ReadSourceChunkFailures) {
  auto t = outgoing(100);
  EXPECT_EQ(chain_of([&] { read_source_chunk(ctx_, t); }).front(), "source snapshot is missing");
  write_file(snapshot(t), pattern(100));
  // Only the first read of a path containing ".send" fails. The chain is the fixed text plus one
  // more entry.
  fault::arm({fault::Op::read, ".send", 1, EIO});
  auto chain = chain_of([&] { read_source_chunk(ctx_, t); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "source snapshot could not be read completely");
  // A failing stat yields a one-element chain that is not the size-mismatch text.
  fault::arm({fault::Op::stat, ".send", 1, EIO});
  chain = chain_of([&] { read_source_chunk(ctx_, t); });
  ASSERT_EQ(chain.size(), 1u) << "a metadata failure passes through without text";
  EXPECT_NE(chain[0], "source snapshot is incomplete");
}

TEST_F(SnapshotTest, FailSourceKeepsOnlyTheOutermostMessage) {
  // The half-MiB offset must survive the failure unchanged. The stored record must then equal the
  // updated copy, with one change notice.
  auto t = outgoing(100, 1'048'576 / 2);
  t.status = TransferStatus::transferring;
  t.error = "an older text";
  stored(t);
  tavorin::Error cause("source snapshot is missing", {"No such file or directory (os error 2)"});
  fail_source(ctx_, t, cause);
  EXPECT_EQ(t.status, TransferStatus::failed);
  EXPECT_EQ(t.failure_kind, protocol::TransferFailureKind::source_unavailable);
  EXPECT_EQ(t.error,
            "Source snapshot is unavailable; upload the file again. source snapshot is missing");
  EXPECT_EQ(t.offset, 1'048'576u / 2);
  EXPECT_EQ(loaded(t), t);
  EXPECT_EQ(notices_, 1);
}

// When the save fails, `fail_source` throws and sends no notice. The store keeps the earlier
// record, while the caller's copy is already marked failed.
TEST_F(SnapshotTest, FailSourceWithAFailedSaveSendsNoNotice) {
  auto t = outgoing(100);
  stored(t);
  const auto before = loaded(t);
  fault::arm({fault::Op::save, "", 1, EIO});
  EXPECT_THROW(fail_source(ctx_, t, tavorin::Error("x")), tavorin::Error);
  EXPECT_EQ(notices_, 0);
  EXPECT_EQ(t.status, TransferStatus::failed) << "the caller's copy keeps the new values";
  EXPECT_EQ(loaded(t), before);
}

}  // namespace
}  // namespace files::test
