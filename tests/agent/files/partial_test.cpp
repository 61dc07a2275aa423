/*
 * Tests the receiving side of a transfer: creating its partial file in the spool, writing incoming
 * fragments into logical chunks, and publishing the verified file into the download folder. A
 * chunk's fragments are written as they come (or held in a Receive state), and only at the chunk
 * end is the file synced and the new offset saved, so the stored offset always marks durable
 * bytes. Publication links the partial file to its download name, or copies it into a draft that
 * is then renamed when no link reaches the folder; the completion is saved before the partial file
 * is removed. PartialTest builds accepted transfers on StoreTest's store and context, and the
 * fault seam's trace, read through durable_steps, checks the order of writes, syncs, saves and
 * unlinks, while armed rules inject errno failures or crashes in forked children. The size-limit
 * check is tested as a table of statuses and download-folder states.
 */
#include "agent/files/partial.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator, which glibc's statistics do not see.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "agent/files/durable.hpp"
#include "agent/files/layout.hpp"
#include "agent/files/primitives.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using protocol::Direction;
using protocol::TransferStatus;
using Op = fault::Op;
using ::testing::ElementsAre;

// Views the string's bytes without copying; the span is valid only while s lives, which for a
// substr temporary is the end of the full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the thrown Error's message, or an empty string when fn returns, so in the tables an
// empty expected message means success.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const tavorin::Error& e) {
    return e.message();
  }
  return "";
}

// With a 1,048,576-byte chunk this gives 18 fragments per full chunk: 17 of 61,440 bytes
// (1,044,480) and a last one of 4,096.
constexpr size_t fragment = 61'440;

// Bytes the process's allocator has handed out and not yet got back.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks counts bytes in use from the heap arenas and hblkhd those in separately mapped
  // blocks; together they are what is handed out and not freed.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Makes a file impossible to open for writing, also for root (which ignores
// permission bits): read-only bits plus, where the file system allows it, the
// immutable flag. Undone when the guard goes.
class Unwritable {
 public:
  explicit Unwritable(fs::path path) : path_(std::move(path)) {
    fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read);
    // Records whether the flag was really set, so the destructor clears only what this guard set;
    // the read-only bits are not restored.
    immutable_ = set_immutable(true);
  }
  ~Unwritable() {
    if (immutable_) set_immutable(false);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

 private:
  // Reads the inode flags, then sets or clears the immutable flag; false when the open or either
  // ioctl fails, as on a file system without these flags or without the privilege to change them.
  bool set_immutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  fs::path path_;
  bool immutable_ = false;
};

class PartialTest : public StoreTest {
 protected:
  // An accepted incoming transfer of `content`, stored, with its empty partial file.
  protocol::Transfer accepted(const std::string& content,
                              std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
    auto t = transfer(Direction::incoming);
    t.id = std::move(id);
    t.size = content.size();
    write_file(dir_.path() / "source", content);
    // The hash comes from writing the content to a side file and hashing it with the same function
    // that verification uses.
    t.sha256 = hash_file(dir_.path() / "source");
    stored(t);
    // create_partial is exclusive, so a partial file left by an earlier case with the same id
    // would make it fail with EEXIST.
    fs::remove(partial(t));  // tables reuse one id from case to case
    create_partial(ctx_, t);
    return t;
  }

  fs::path partial(const protocol::Transfer& t) const { return spool_path(ctx_, t); }
  fs::path published(const protocol::Transfer& t) const { return download_path_in(downloads(), t); }

  // Sends one logical chunk the way a sender does: fragments of at most 61,440
  // bytes, the last flag on the final one. Returns the results of each call.
  std::vector<bool> send_chunk(protocol::Transfer& t, uint64_t& expected,
                               const std::string& content) {
    std::vector<bool> results;
    // A chunk ends at the next chunk boundary or at the file's end: with offset 2,097,152 and size
    // 2,621,440 the end is 2,621,440, sent as eight fragments of 61,440 and a last one of 32,768.
    uint64_t end = std::min<uint64_t>(t.offset + chunk_size, content.size());
    uint64_t at = t.offset;
    // do-while, so a zero-byte file still sends one empty fragment, flagged last because 0 + 0
    // equals the end.
    do {
      uint64_t n = std::min<uint64_t>(fragment, end - at);
      bool last = at + n == end;
      results.push_back(
          receive_fragment(ctx_, t, expected, at, bytes(content.substr(at, n)), last));
      at += n;
    } while (at < end);
    return results;
  }
};

TEST_F(PartialTest, CreatePartialIsExclusiveAndDurable) {
  auto t = transfer(Direction::incoming);
  fault::start_trace();
  create_partial(ctx_, t);
  EXPECT_EQ(fs::file_size(partial(t)), 0u);
  const std::string name = partial(t).filename().string();
  // The empty file is synced and then the spool folder, so the new name itself is durable before
  // anything is written.
  EXPECT_THAT(durable_steps(), ElementsAre("create " + name, "sync " + name, "sync_dir spool"));

  // An existing file at the partial name makes the create fail with EEXIST and keeps its bytes.
  write_file(partial(t), "someone else's");
  try {
    create_partial(ctx_, t);
    FAIL();
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  EXPECT_EQ(read_file(partial(t)), "someone else's");
}

TEST_F(PartialTest, RefusedFragmentsTouchNothing) {
  const uint64_t mib = chunk_size;
  struct Case {
    const char* label;
    Direction direction;
    TransferStatus status;
    // durable is the offset stored in the record, expected the caller's next byte and offset where
    // this fragment claims to start.
    uint64_t size, durable, expected, offset;
    size_t length;
    bool last;
    const char* message;
  } cases[] = {
      {"offered", Direction::incoming, TransferStatus::offered, 10, 0, 0, 0, 10, true,
       "transfer was not accepted"},
      {"outgoing", Direction::outgoing, TransferStatus::transferring, 10, 0, 0, 0, 10, true,
       "transfer was not accepted"},
      {"failed", Direction::incoming, TransferStatus::failed, 10, 0, 0, 0, 10, true,
       "transfer was not accepted"},
      {"gap", Direction::incoming, TransferStatus::transferring, 100, 0, 10, 20, 5, false,
       "noncontiguous fragment"},
      {"before durable", Direction::incoming, TransferStatus::paused, 5 * mib, mib, mib - 10,
       mib - 10, 10, false, "noncontiguous fragment"},
      {"overflow", Direction::incoming, TransferStatus::transferring, 100, 0, UINT64_MAX - 4,
       UINT64_MAX - 4, 10, false, "offset overflow"},
      {"past size", Direction::incoming, TransferStatus::transferring, 100, 0, 95, 95, 10, false,
       "fragment exceeds transfer or chunk size"},
      {"past chunk", Direction::incoming, TransferStatus::transferring, 5 * mib, 0, mib - 5,
       mib - 5, 10, false, "fragment exceeds transfer or chunk size"},
      {"empty", Direction::incoming, TransferStatus::transferring, 100, 0, 0, 0, 0, false,
       "empty fragment"},
      {"empty last of non-empty file", Direction::incoming, TransferStatus::transferring, 1, 0, 0,
       0, 0, true, "empty fragment"},
      {"empty of empty file without last", Direction::incoming, TransferStatus::transferring, 0, 0,
       0, 0, 0, false, "empty fragment"},
      {"short chunk", Direction::incoming, TransferStatus::transferring, 5'000'000, 0,
       1'000'000 - 10, 1'000'000 - 10, 10, true, "short logical chunk"},
  };
  // Each case breaks exactly one rule: UINT64_MAX - 4 plus 10 wraps, 1,048,571 plus 10 crosses the
  // first chunk's end, and 999,990 plus 10 with the last flag ends a chunk short of 1,048,576; an
  // empty fragment passes only as the last one of an empty file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto t = transfer(c.direction);
    t.status = c.status;
    t.size = c.size;
    t.offset = c.durable;
    stored(t);
    // A partial file with known content shows that a refused fragment writes nothing.
    write_file(partial(t), "before");
    const auto before = loaded(t);
    const auto copy = t;
    uint64_t expected = c.expected;
    std::string data(c.length, 'x');
    fault::start_trace();
    EXPECT_EQ(error_of([&] { receive_fragment(ctx_, t, expected, c.offset, bytes(data), c.last); }),
              c.message);
    // Refusal happens before any open, write or save, so the trace stays empty and the caller's
    // expected offset, the copy and the record all stay as they were.
    EXPECT_TRUE(fault::trace().empty()) << "no file operation, no save";
    EXPECT_EQ(expected, c.expected);
    EXPECT_EQ(t, copy);
    EXPECT_EQ(loaded(t), before);
    EXPECT_EQ(read_file(partial(t)), "before");
  }
}

TEST_F(PartialTest, ChunksOfFragmentsBecomeDurableOffsets) {
  const std::string content = pattern(2'621'440);
  auto t = accepted(content);
  uint64_t expected = t.offset;
  std::vector<uint64_t> durable;
  while (t.offset < t.size) {
    auto results = send_chunk(t, expected, content);
    ASSERT_TRUE(results.back());
    // Only the fragment that ends a chunk returns true; every earlier one returns false.
    for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i]);
    EXPECT_EQ(loaded(t).offset, t.offset) << "saved at the end of each chunk";
    durable.push_back(t.offset);
  }
  // Two full chunks of 1,048,576 bytes, then the last half chunk of 524,288 that ends at the file
  // size.
  EXPECT_THAT(durable, ElementsAre(1'048'576u, 2'097'152u, 2'621'440u));
  EXPECT_EQ(read_file(partial(t)), content);
  // Receiving every byte leaves the status transferring; completion is recorded by publication,
  // not here.
  EXPECT_EQ(loaded(t).status, TransferStatus::transferring);
}

TEST_F(PartialTest, EmptyFileIsOneEmptyLastFragment) {
  auto t = accepted("");
  uint64_t expected = 0;
  fault::start_trace();
  // An empty last fragment still makes one write, then the sync and the save; the offset stays 0.
  EXPECT_TRUE(receive_fragment(ctx_, t, expected, 0, {}, true));
  const std::string name = partial(t).filename().string();
  EXPECT_THAT(durable_steps(), ElementsAre("write " + name, "sync " + name, "save " + t.id));
  EXPECT_EQ(t.offset, 0u);
  EXPECT_EQ(loaded(t), t);
}

TEST_F(PartialTest, ChunkOrderIsWritesThenSyncThenSave) {
  // Only the first chunk is sent: its 1,048,576 bytes arrive as 18 fragments, and the extra 10
  // bytes belong to a second chunk.
  const std::string content = pattern(chunk_size + 10);
  auto t = accepted(content);
  uint64_t expected = 0;
  fault::start_trace();
  send_chunk(t, expected, content);
  auto steps = durable_steps();
  const std::string name = partial(t).filename().string();
  ASSERT_EQ(steps.size(), 18u + 2u) << "18 fragments, one sync, one save";
  for (size_t i = 0; i < 18; ++i) EXPECT_EQ(steps[i], "write " + name);
  EXPECT_EQ(steps[18], "sync " + name);
  EXPECT_EQ(steps[19], "save " + t.id);
}

TEST_F(PartialTest, FailedChunkSyncLeavesTheSavedOffset) {
  const std::string content = pattern(2 * chunk_size);
  auto t = accepted(content);
  uint64_t expected = 0;
  send_chunk(t, expected, content);
  // The first chunk is already durable; this rule fails the next sync of a .part file, which is
  // the second chunk's end.
  fault::arm({Op::sync, ".part", 1, EIO});
  EXPECT_THROW(send_chunk(t, expected, content), tavorin::Error);
  EXPECT_EQ(t.offset, chunk_size) << "the caller's copy is not advanced";
  EXPECT_EQ(expected, 2 * chunk_size) << "the bytes were written";
  EXPECT_EQ(loaded(t).offset, chunk_size);
}

TEST_F(PartialTest, WindowEdges) {
  const std::string content = pattern(3 * chunk_size);
  auto t = accepted(content);
  uint64_t expected = 0;
  // Filling the chunk without the last flag ends nothing; the window is then full.
  for (uint64_t at = 0; at < chunk_size; at += 65'536) {
    EXPECT_FALSE(receive_fragment(ctx_, t, expected, at, bytes(content.substr(at, 65'536)), false));
  }
  // With expected at 1,048,576 and the first chunk never ended, one more byte would cross the
  // chunk boundary, so it is refused and the stored offset stays 0.
  EXPECT_EQ(error_of([&] {
              receive_fragment(ctx_, t, expected, expected, bytes(content.substr(expected, 1)),
                               true);
            }),
            "fragment exceeds transfer or chunk size");
  EXPECT_EQ(loaded(t).offset, 0u);

  // The same fragment twice in a row.
  auto u = accepted(content, "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  uint64_t e2 = 0;
  receive_fragment(ctx_, u, e2, 0, bytes(content.substr(0, 100)), false);
  // expected moved to 100, so repeating the fragment at 0 is noncontiguous: a duplicate is
  // refused, not ignored.
  EXPECT_EQ(
      error_of([&] { receive_fragment(ctx_, u, e2, 0, bytes(content.substr(0, 100)), false); }),
      "noncontiguous fragment");
}

TEST_F(PartialTest, PausedBecomesTransferringAtChunkEnd) {
  const std::string content = pattern(100);
  auto t = accepted(content);
  // The paused status is set only in memory; the save at the chunk end stores transferring.
  t.status = TransferStatus::paused;
  uint64_t expected = 0;
  EXPECT_TRUE(receive_fragment(ctx_, t, expected, 0, bytes(content), true));
  EXPECT_EQ(loaded(t).status, TransferStatus::transferring);
}

TEST_F(PartialTest, RemovedPartialFailsAtOpen) {
  const std::string content = pattern(100);
  auto t = accepted(content);
  fs::remove(partial(t));
  uint64_t expected = 0;
  try {
    // The partial file is opened without creating it, so its removal surfaces as ENOENT and
    // expected is not advanced.
    receive_fragment(ctx_, t, expected, 0, bytes(content), true);
    FAIL();
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(partial(t))) << "never recreated";
  EXPECT_EQ(expected, 0u);
}

// A session's receive state opens the partial file once per chunk and holds
// it only until the chunk ends. A name removed under the held descriptor is
// found at the chunk end, before anything is synced or counted.
TEST_F(PartialTest, ReceiveStateHoldsThePartialFileWithinAChunkOnly) {
  const std::string content = pattern(2 * chunk_size + 100);
  auto t = accepted(content);
  Receive rx;
  fault::start_trace();
  for (uint64_t at = 0; at < chunk_size; at += fragment) {
    const uint64_t n = std::min<uint64_t>(fragment, chunk_size - at);
    const bool last = at + n == chunk_size;
    EXPECT_EQ(receive_fragment(ctx_, t, rx, at, bytes(content.substr(at, n)), last), last);
    // The descriptor stays in rx.file until the fragment that ends the chunk, which closes it.
    EXPECT_EQ(static_cast<bool>(rx.file), !last) << "at " << at;
  }
  std::size_t opens = 0;
  for (const auto& e : fault::trace()) opens += e.op == Op::open ? 1 : 0;
  // One open for the 18 fragments of the first chunk.
  EXPECT_EQ(opens, 1u);
  EXPECT_EQ(loaded(t).offset, chunk_size);
  EXPECT_EQ(read_file(partial(t)), content.substr(0, chunk_size));

  // The second chunk's first fragment opens the partial file again and holds it.
  EXPECT_FALSE(
      receive_fragment(ctx_, t, rx, chunk_size, bytes(content.substr(chunk_size, 10)), false));
  // The name is removed while rx still holds a descriptor to the file; the chunk end notices and
  // throws ENOENT before any sync or save.
  fs::remove(partial(t));
  fault::start_trace();
  try {
    receive_fragment(ctx_, t, rx, chunk_size + 10,
                     bytes(content.substr(chunk_size + 10, chunk_size - 10)), true);
    FAIL();
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  for (const auto& e : fault::trace()) {
    EXPECT_NE(e.op, Op::sync);
    EXPECT_NE(e.op, Op::save);
  }
  EXPECT_FALSE(rx.file) << "a failure leaves nothing open";
  EXPECT_EQ(t.offset, chunk_size);
  EXPECT_EQ(loaded(t).offset, chunk_size);
  EXPECT_FALSE(fs::exists(partial(t))) << "never recreated";
}

// A peer may cut a chunk into one-byte fragments: what is held costs the bytes
// held, not an allocation and an entry each, and the chunk end writes them
// with the last fragment in one write, then gives the memory back.
TEST_F(PartialTest, HeldFragmentsCostTheirBytesAndOneWrite) {
  const std::string content = pattern(chunk_size + 10);
  auto t = accepted(content);
  Receive rx;
  // The first byte goes through receive_fragment; bytes 1 to 1,048,574 are then held one byte at a
  // time, 1,048,574 one-byte fragments in all.
  EXPECT_FALSE(receive_fragment(ctx_, t, rx, 0, bytes(content.substr(0, 1)), false));
  fault::start_trace();
  const std::size_t before = allocated_bytes();
  for (uint64_t at = 1; at + 1 < chunk_size; ++at)
    hold_fragment(t, rx, at, std::vector<std::uint8_t>{static_cast<std::uint8_t>(content[at])});
  const std::size_t holding = allocated_bytes();
  // The bound allows one chunk of bytes plus 4,096 of overhead, far below an allocation per
  // one-byte fragment.
  EXPECT_LE(holding, before + chunk_size + 4096) << "one chunk's bytes at most";
  EXPECT_TRUE(fault::trace().empty()) << "holding touches no file";

  // The last byte ends the chunk: all held bytes and it go out in a single write, then the sync
  // and the save.
  EXPECT_TRUE(receive_fragment(ctx_, t, rx, chunk_size - 1,
                               bytes(content.substr(chunk_size - 1, 1)), true));
  const std::string name = partial(t).filename().string();
  EXPECT_THAT(durable_steps(), ElementsAre("write " + name, "sync " + name, "save " + t.id));
  // The store's save allocates a little of its own.
  EXPECT_LE(allocated_bytes(), before + 65536) << "given back at the chunk end";
  EXPECT_EQ(read_file(partial(t)), content.substr(0, chunk_size));
  EXPECT_EQ(loaded(t).offset, chunk_size);
}

// The process dies right before the second chunk's offset is saved: the store
// keeps the first chunk's end, and cutting back yields exactly the durable bytes.
TEST_F(PartialTest, CrashBeforeSaveResumesFromTheDurableOffset) {
  const std::string content = pattern(2 * chunk_size + 100);
  auto t = accepted(content);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    use_own_store_in_child();
    // The second save of this transfer ends the child: the first chunk's offset is saved, while
    // the second chunk is written and synced but never saved.
    fault::arm({.op = Op::save, .path_contains = t.id, .nth = 2, .crash = true});
    uint64_t expected = 0;
    send_chunk(t, expected, content);
    send_chunk(t, expected, content);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 86);
  auto after = loaded(t);
  EXPECT_EQ(after.offset, chunk_size);
  // The file holds 2,097,152 bytes although the record says 1,048,576.
  EXPECT_EQ(fs::file_size(partial(t)), 2 * chunk_size);
  // Cutting back to the stored offset drops the unsaved second chunk, so the next chunk starts
  // exactly at 1,048,576.
  ASSERT_TRUE(truncate_partial(ctx_, after).ok());
  EXPECT_EQ(read_file(partial(t)), content.substr(0, chunk_size));
  uint64_t expected = after.offset;
  // Resuming sends the second full chunk and then the last 100 bytes.
  send_chunk(after, expected, content);
  send_chunk(after, expected, content);
  EXPECT_EQ(read_file(partial(t)), content);
}

class EnforceLimitTest : public PartialTest {};

TEST_F(EnforceLimitTest, Table) {
  const std::string content = pattern(1000);
  struct Case {
    const char* label;
    uint64_t max;
    TransferStatus status;
    uint64_t offset;
    // State of the download name: nothing, the same bytes, other bytes, or a file where the
    // download folder should be.
    enum { none, same, other, folder_is_file } download;
    bool acted;
    TransferStatus after;
  } cases[] = {
      {"at the limit", 1000, TransferStatus::transferring, 0, Case::none, false,
       TransferStatus::transferring},
      {"completed", 999, TransferStatus::completed, 1000, Case::none, false,
       TransferStatus::completed},
      {"rejected", 999, TransferStatus::rejected, 0, Case::none, false, TransferStatus::rejected},
      {"cancelled", 999, TransferStatus::cancelled, 0, Case::none, false,
       TransferStatus::cancelled},
      {"failed", 999, TransferStatus::failed, 0, Case::none, true, TransferStatus::rejected},
      {"offered", 999, TransferStatus::offered, 0, Case::none, true, TransferStatus::rejected},
      {"in progress", 999, TransferStatus::transferring, 0, Case::same, true,
       TransferStatus::rejected},
      {"complete, published", 999, TransferStatus::paused, 1000, Case::same, true,
       TransferStatus::completed},
      {"complete, other file", 999, TransferStatus::transferring, 1000, Case::other, true,
       TransferStatus::rejected},
      {"complete, not published", 999, TransferStatus::transferring, 1000, Case::none, true,
       TransferStatus::rejected},
      {"complete, download folder is a file", 999, TransferStatus::transferring, 1000,
       Case::folder_is_file, true, TransferStatus::rejected},
  };
  // A limit of 1000 equals the size and changes nothing, and terminal statuses are left alone;
  // otherwise the transfer is rejected, unless the whole file is already published with the same
  // bytes, which completes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts with an empty download folder, since cases may leave a file or replace the
    // folder.
    fs::remove_all(downloads());
    fs::create_directory(downloads());
    auto t = accepted(content);
    // The partial file holds the whole content whatever offset the case stores, so that a removal
    // of it can be seen.
    write_file(partial(t), content);
    t.status = c.status;
    t.offset = c.offset;
    stored(t);
    auto s = settings(c.max);
    if (c.download == Case::same) write_file(published(t), content);
    if (c.download == Case::other) write_file(published(t), pattern(1000, 99));
    if (c.download == Case::folder_is_file) {
      fs::remove_all(downloads());
      write_file(downloads(), "not a folder");
    }
    const int notices = notices_;
    const auto before = t;
    EXPECT_EQ(enforce_incoming_limit(ctx_, t, s), c.acted);
    EXPECT_EQ(t.status, c.after);
    // Exactly one notice per case that acted and none otherwise.
    EXPECT_EQ(notices_, notices + (c.acted ? 1 : 0));
    if (!c.acted) {
      EXPECT_EQ(t, before);
      // When nothing is done, the partial file survives.
      EXPECT_TRUE(fs::exists(partial(t)));
      continue;
    }
    EXPECT_EQ(loaded(t), t);
    // In every case that acted, the partial file is gone and the record saved matches the one in
    // memory.
    EXPECT_FALSE(fs::exists(partial(t)));
    if (c.after == TransferStatus::rejected) {
      EXPECT_EQ(t.error, "file exceeds configured limit");
    } else {
      EXPECT_FALSE(t.error.has_value());
      EXPECT_EQ(read_file(published(t)), content);
    }
    fs::remove_all(downloads());
  }
}

class PublishTest : public PartialTest {
 protected:
  // A fully received, verified transfer.
  protocol::Transfer complete(const std::string& content) {
    // The partial holds every byte and the offset equals the size; the stale error text lets the
    // test see publication clear it.
    auto t = accepted(content);
    write_file(partial(t), content);
    t.offset = t.size;
    t.error = "old text";
    stored(t);
    return t;
  }
};

TEST_F(PublishTest, FreshPublicationOrder) {
  const std::string content = pattern(5000);
  auto t = complete(content);
  fault::start_trace();
  publish(ctx_, t, settings());
  const std::string name = partial(t).filename().string();
  const std::string pub = published(t).filename().string();
  // The completion is saved only after the new name and its folder are synced, and the partial
  // file is removed only after that save, so a crash leaves either the partial or a saved
  // completion.
  EXPECT_THAT(durable_steps(), ElementsAre("link " + pub, "sync " + pub, "sync_dir downloads",
                                           "save " + t.id, "unlink " + name, "sync_dir spool"));
  EXPECT_EQ(t.status, TransferStatus::completed);
  EXPECT_FALSE(t.error.has_value());
  EXPECT_EQ(loaded(t), t);
  EXPECT_EQ(read_file(published(t)), content);
  EXPECT_FALSE(fs::exists(partial(t)));
}

TEST_F(PublishTest, AcceptsOnlyTheSameFileAtTheName) {
  const std::string content = pattern(5000);
  struct Case {
    const char* label;
    enum { same_readonly, other_bytes, shorter, folder, dangling_link } existing;
    bool collision;
  } cases[] = {
      {"identical read-only file", Case::same_readonly, false},
      {"different bytes", Case::other_bytes, true},
      {"shorter", Case::shorter, true},
      {"folder", Case::folder, true},
      {"dangling symbolic link", Case::dangling_link, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(downloads());
    fs::create_directory(downloads());
    auto t = complete(content);
    auto dest = published(t);
    std::string existing;
    std::optional<Unwritable> readonly;
    switch (c.existing) {
      case Case::same_readonly:
        existing = content;
        write_file(dest, existing);
        // Even root cannot open the name for writing, so its acceptance rests on comparing its
        // bytes, not on rewriting them.
        readonly.emplace(dest);
        break;
      case Case::other_bytes:
        existing = pattern(5000, 3);
        write_file(dest, existing);
        break;
      case Case::shorter:
        existing = content.substr(1);
        write_file(dest, existing);
        break;
      case Case::folder:
        fs::create_directory(dest);
        break;
      case Case::dangling_link:
        fs::create_symlink(dir_.path() / "nowhere", dest);
        break;
    }
    const auto stored_before = loaded(t);
    const auto copy = t;
    struct stat before_st;
    // lstat, so a dangling link is examined as the link itself; the inode check shows nothing is
    // put in its place.
    ASSERT_EQ(lstat(dest.c_str(), &before_st), 0);
    std::string message = error_of([&] { publish(ctx_, t, settings()); });
    struct stat after_st;
    ASSERT_EQ(lstat(dest.c_str(), &after_st), 0);
    EXPECT_EQ(before_st.st_ino, after_st.st_ino) << "the existing entry is never replaced";
    // A folder or a dangling link has no bytes to compare.
    if (!existing.empty()) {
      EXPECT_EQ(read_file(dest), existing);
    }
    // On a collision neither the transfer in memory, nor its record, nor the partial file changes.
    if (c.collision) {
      EXPECT_EQ(message, "destination collision");
      EXPECT_EQ(t, copy);
      EXPECT_EQ(loaded(t), stored_before);
      EXPECT_EQ(read_file(partial(t)), content);
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(loaded(t).status, TransferStatus::completed);
      EXPECT_FALSE(fs::exists(partial(t)));
    }
  }
}

TEST_F(PublishTest, LinkFailuresOtherThanExistingName) {
  const std::string content = pattern(100);
  auto t = complete(content);
  // A link failure other than EEXIST is wrapped: the outer message is generic, a chain of two
  // errors, and the code is the inner EACCES.
  fault::arm({Op::link, "", 1, EACCES});
  try {
    publish(ctx_, t, settings());
    FAIL();
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.message(), "atomic file publication failed");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.code().value(), EACCES);
  }
}

// A download folder that is not there: the default one, deleted, is made
// again (its entry synced) and the file published; any other folder, or
// whatever a link leads to, is never made (a disk that is not mounted would
// get a folder beside its mount point), and the error names the folder and
// what is wrong with it. Nothing else changes then.
TEST_F(PublishTest, ADownloadFolderThatIsNotThere) {
  const std::string content = pattern(100);
  const fs::path usb = dir_.path() / "usb" / "Downloads";
  const fs::path elsewhere = dir_.path() / "mnt" / "Downloads";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    fs::path folder;
    std::string error;  // empty: published
  };
  // The prefix every error about the default folder starts with.
  const std::string d = "download folder " + downloads().string();
  const Case cases[] = {
      {"the default folder deleted", [] {}, downloads(), ""},
      {"the default folder a link to a disk not mounted",
       [&] { fs::create_directory_symlink(usb, downloads()); }, downloads(),
       d + " is a link to " + usb.string() + ", which is missing"},
      {"a chosen folder on a disk not mounted", [] {}, elsewhere,
       "download folder " + elsewhere.string() + " is missing"},
      {"a file at the default folder's name", [&] { write_file(downloads(), "x"); }, downloads(),
       d + " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The default folder is deleted before each case, so the first case finds it missing.
    fs::remove_all(downloads());
    auto t = complete(content);
    c.prepare();
    const auto stored_before = loaded(t);
    fault::start_trace();
    try {
      publish(ctx_, t, protocol::Settings{c.folder.string(), 1ull << 40});
      EXPECT_EQ("", c.error);
    } catch (const tavorin::Error& e) {
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(e.chain().size(), 1u) << "the innermost cause names the folder";
      EXPECT_NE(e.code().value(), 0);
    }
    if (c.error.empty()) {
      // The recreated default folder is made first and then its parent is synced so that its entry
      // is durable.
      EXPECT_EQ(durable_steps().front(), "create downloads");
      EXPECT_EQ(durable_steps().at(1), "sync_dir " + dir_.path().filename().string());
      EXPECT_EQ(loaded(t).status, TransferStatus::completed);
      EXPECT_EQ(read_file(published(t)), content);
    } else {
      EXPECT_EQ(loaded(t), stored_before);
      EXPECT_EQ(read_file(partial(t)), content);
      // Neither the missing mount's parent folder nor the chosen folder's parent is ever created.
      EXPECT_FALSE(fs::exists(usb.parent_path()));
      EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
    }
  }
}

// A download folder on another filesystem: no hard link reaches it, so the
// file is copied into an owner-only draft there, synced, and only then given
// its name; the partial file goes after the completion is saved, as with a link.
TEST_F(PublishTest, AcrossFilesystemsTheFileIsCopiedIntoADraftFirst) {
  const std::string content = pattern(2 * chunk_size + 5000);
  auto t = complete(content);
  // EXDEV on the link is what a download folder on another filesystem gives, which forces the
  // copy.
  fault::arm({Op::link, "", 1, EXDEV});
  fault::start_trace();
  publish(ctx_, t, settings());
  const std::string name = partial(t).filename().string();
  const std::string pub = published(t).filename().string();
  const std::string draft = draft_path_in(downloads(), t).filename().string();
  // A leftover draft is removed first; the draft is written and synced before the rename gives it
  // its name, and the rest follows the same order as a linked publication.
  EXPECT_THAT(durable_steps(),
              ElementsAre("link " + pub, "unlink " + draft, "create " + draft, "write " + draft,
                          "write " + draft, "write " + draft, "sync " + draft, "rename " + pub,
                          "sync " + pub, "sync_dir downloads", "save " + t.id, "unlink " + name,
                          "sync_dir spool"));
  EXPECT_EQ(loaded(t).status, TransferStatus::completed);
  EXPECT_EQ(read_file(published(t)), content);
  struct stat st {};
  ASSERT_EQ(::stat(published(t).c_str(), &st), 0);
  // Owner-only mode and a single link show the published file is the copied draft, not a link to
  // the partial file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(partial(t)));
  EXPECT_FALSE(fs::exists(draft_path_in(downloads(), t)));
}

// Whatever stops a copy, the partial file stays whole for the next attempt,
// nothing is left under the draft's name, and no file is ever replaced.
TEST_F(PublishTest, CopyAcrossFilesystemsFailsWithoutLosingAnything) {
  const std::string content = pattern(5000);
  const std::string other = pattern(5000, 3);
  struct Case {
    const char* label;
    std::optional<fault::Rule> failing;  // besides the link's EXDEV
    bool destination_taken;
    std::string error;  // empty: published
  };
  // Part of the draft's name, used to aim rules at the draft only.
  const std::string draft_part = ".tavorin-transfer-";
  const Case cases[] = {
      {"draft cannot be created", fault::Rule{Op::create, draft_part, 1, EACCES}, false,
       "atomic file publication failed"},
      {"disk full while copying", fault::Rule{Op::write, draft_part, 1, ENOSPC}, false,
       "atomic file publication failed"},
      {"draft cannot be synced", fault::Rule{Op::sync, draft_part, 1, EIO}, false,
       "atomic file publication failed"},
      {"rename fails", fault::Rule{Op::rename, "", 1, EIO}, false,
       "atomic file publication failed"},
      {"another file already has the name", std::nullopt, true, "destination collision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(downloads());
    fs::create_directory(downloads());
    auto t = complete(content);
    if (c.destination_taken) write_file(published(t), other);
    const auto stored_before = loaded(t);
    // Clears the previous case's rules before arming this case's.
    fault::reset();
    fault::arm({Op::link, "", 1, EXDEV});
    if (c.failing) fault::arm(*c.failing);
    fault::start_trace();
    EXPECT_EQ(error_of([&] { publish(ctx_, t, settings()); }), c.error);
    EXPECT_EQ(loaded(t), stored_before);
    EXPECT_EQ(read_file(partial(t)), content);
    EXPECT_FALSE(fs::exists(draft_path_in(downloads(), t)));
    if (c.destination_taken) {
      EXPECT_EQ(read_file(published(t)), other);
      // A taken name is found before any draft is created.
      EXPECT_THAT(durable_steps(), ::testing::Each(::testing::Not(::testing::StartsWith("create"))))
          << "no copy for a name that is taken";
    } else {
      EXPECT_FALSE(fs::exists(published(t)));
    }
  }
}

// A draft an earlier attempt left is replaced; a name that already holds this
// very file (a crash after the rename) is taken as it is, without a copy.
TEST_F(PublishTest, CopyAcrossFilesystemsPicksUpAfterAnEarlierAttempt) {
  const std::string content = pattern(5000);
  auto t = complete(content);
  // A draft left by an interrupted copy is removed before the new copy.
  write_file(draft_path_in(downloads(), t), "what an interrupted copy left");
  fault::arm({Op::link, "", 1, EXDEV});
  publish(ctx_, t, settings());
  EXPECT_EQ(read_file(published(t)), content);
  EXPECT_FALSE(fs::exists(draft_path_in(downloads(), t)));

  // Same id, so the published name already holds these very bytes, and publication accepts it
  // without creating a draft.
  auto again = complete(content);
  fault::reset();
  fault::arm({Op::link, "", 1, EXDEV});
  fault::start_trace();
  publish(ctx_, again, settings());
  EXPECT_THAT(durable_steps(), ::testing::Each(::testing::Not(::testing::StartsWith("create"))));
  EXPECT_EQ(loaded(again).status, TransferStatus::completed);
  EXPECT_FALSE(fs::exists(partial(again)));
}

TEST_F(PublishTest, CompletionIsNotSavedUnlessFileAndFolderWereSynced) {
  const std::string content = pattern(100);
  for (Op failing : {Op::sync, Op::sync_dir}) {
    auto t = complete(content);
    // Fails either the sync of a path containing "-" or the sync of the downloads folder; in both
    // the completion is not saved and both names stay.
    fault::arm({failing, failing == Op::sync ? "-" : "downloads", 1, EIO});
    EXPECT_THROW(publish(ctx_, t, settings()), tavorin::Error);
    EXPECT_EQ(loaded(t).status, TransferStatus::transferring);
    EXPECT_TRUE(fs::exists(partial(t)));
    EXPECT_TRUE(fs::exists(published(t))) << "the link stays for the next attempt";
    // Publishing again finds its own file at the name and completes.
    publish(ctx_, t, settings());
    EXPECT_EQ(loaded(t).status, TransferStatus::completed);
    // Frees the name for the next loop pass.
    fs::remove(published(t));
  }
}

TEST_F(PublishTest, RecordCompletionWithThePartialAlreadyGone) {
  const std::string content = pattern(100);
  auto t = complete(content);
  // The file is published by a link and its partial name removed before completion is recorded;
  // record_completion still succeeds.
  link_download(partial(t), published(t), t);
  fs::remove(partial(t));
  record_completion(ctx_, t, published(t));
  EXPECT_EQ(loaded(t).status, TransferStatus::completed);
}

// Killed between the link and the saved completion: both names survive, and
// publishing again finds its own file at the name and completes.
TEST_F(PublishTest, CrashBetweenLinkAndCompletionIsRepairedByPublishingAgain) {
  const std::string content = pattern(3000);
  auto t = complete(content);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    use_own_store_in_child();
    // The first save ends the child, after the link is made and synced but before the completion
    // is stored.
    fault::arm({.op = Op::save, .path_contains = "", .nth = 1, .crash = true});
    publish(ctx_, t, settings());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 86);
  auto after = loaded(t);
  EXPECT_EQ(after.status, TransferStatus::transferring);
  EXPECT_TRUE(fs::exists(partial(t)));
  EXPECT_TRUE(fs::exists(published(t)));
  // The name already holds the same file, so the second publication completes it and removes the
  // partial file.
  publish(ctx_, after, settings());
  EXPECT_EQ(loaded(t).status, TransferStatus::completed);
  EXPECT_EQ(read_file(published(t)), content);
  EXPECT_FALSE(fs::exists(partial(t)));
}

}  // namespace
}  // namespace files::test
