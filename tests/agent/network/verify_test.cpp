// The check of a completely received file, called directly: one table of
// outcomes with what each leaves in the store, the spool and the download folder.
#include "agent/network/verify.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "agent/files/fault.hpp"
#include "engine_support.hpp"
#include "files/support.hpp"

namespace engine_test {
namespace {

using files::test::sha256_of;

// One row of the table: the sender's content, whose hash goes on the record; the bytes put in the
// spool; a hook run once the record is stored; and what the row expects afterwards. `error` is
// what `f.run` returns, and `wakes` and `notices` are the counts gathered in `Signals`.
struct VerifyCase {
  std::string name;
  std::string sent;      // the file as the sender hashed it
  std::string received;  // the partial file, absent when empty and `partial` is false
  bool partial = true;
  // Rows that write `{}` in this slot replace the no-op default with an empty std::function, which
  // is why the loop checks `c.prepare` before calling it.
  std::function<void(EngineFixture&, const Transfer&)> prepare = [](auto&, auto&) {};
  std::optional<std::string> error;  // the task's own error
  TransferStatus status;
  std::optional<std::string> transfer_error;  // contained in the record's error
  bool published = false;                     // the download path holds `sent`
  bool partial_left = false;
  uint64_t wakes = 0;
  int notices = 0;
};

const std::string kFile = "the quick brown fox jumps over the lazy dog\n";
// Every paused row expects this prefix, and the loop also requires the record's error to equal
// prefix plus cause exactly, with nothing else added.
const std::string kKept = "received file kept but not yet published: ";

// The published name is the transfer id, a dash and the file name. Hooks use it to plant a file in
// the way, and the loop uses it to read back what was published.
fs::path download_of(EngineFixture& f, const Transfer& t) {
  return f.downloads() / (t.id + "-" + t.name);
}

std::vector<VerifyCase> cases() {
  // Changing one bit keeps the length, so only the hash comparison can tell this copy from the
  // sent one.
  std::string flipped = kFile;
  flipped[3] ^= 1;
  const std::string big(2000, 'b');  // over the fixture's limit of 1,024 bytes
  return {
      {"match", kFile, kFile, true, {}, {}, TransferStatus::completed, {}, true, false, 1, 1},
      {"one byte changed",
       kFile,
       flipped,
       true,
       {},
       {},
       TransferStatus::failed,
       "SHA-256 mismatch",
       false,
       false,
       1,
       1},
      {"identical file already published",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer& t) { write_file(download_of(f, t), kFile); },
       {},
       TransferStatus::completed,
       {},
       true,
       false,
       1,
       1},
      {"different file in the way",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer& t) { write_file(download_of(f, t), "mine"); },
       {},
       TransferStatus::failed,
       "destination collision",
       false,
       false,
       1,
       1},
      {"revoked peer",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer&) {
         // Revocation is set before the check runs. The row expects the task's own error, an
         // untouched record still transferring, the spool kept, and no wake or notice.
         f.state->revoked.with_lock([](auto& set) { set.insert(kPeer); });
       },
       "device was revoked",
       TransferStatus::transferring,
       {},
       false,
       true,
       0,
       0},
      {"replaced session",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer&) { f.replace_session(); },
       "stale connection",
       TransferStatus::transferring,
       {},
       false,
       true,
       0,
       0},
      {"limit lowered",
       big,
       big,
       true,
       {},
       {},
       TransferStatus::rejected,
       "file exceeds configured limit",
       false,
       false,
       0,
       1},
      {"limit lowered after publication",
       big,
       big,
       true,
       [](EngineFixture& f, const Transfer& t) {
         // The destination already holds identical bytes, so the table expects completion even
         // though the size is over the limit.
         write_file(download_of(f, t), std::string(2000, 'b'));
       },
       {},
       TransferStatus::completed,
       {},
       true,
       false,
       0,
       1},
      {"cancelled while hashing",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer& t) {
         // Only the stored copy is cancelled, while the local `t` handed to verify_transfer still
         // says transferring. The row therefore passes only if the check rereads the store, and
         // then it must keep the spool and leave the status cancelled.
         Transfer cancelled = t;
         cancelled.status = TransferStatus::cancelled;
         f.state->store.save_transfer(cancelled);
       },
       {},
       TransferStatus::cancelled,
       {},
       false,
       true,
       0,
       0},
      {"partial file missing",
       kFile,
       "",
       false,
       {},
       {},
       TransferStatus::failed,
       "No such file or directory",
       false,
       false,
       1,
       1},
      // Failures that may pass keep the verified file for another attempt.
      {"hard link failed",
       kFile,
       kFile,
       true,
       [](EngineFixture&, const Transfer& t) {
         // This arms a link fault for names beginning with the id and a dash, failing with error
         // 5. The row expects the kept-file message with that error's text, and the status paused.
         files::fault::arm({files::fault::Op::link, t.id + "-", 1, 5});
       },
       {},
       TransferStatus::paused,
       kKept + "Input/output error (os error 5)",
       false,
       true,
       1,
       1},
      {"download folder full",
       kFile,
       kFile,
       true,
       [](EngineFixture&, const Transfer& t) {
         files::fault::arm({files::fault::Op::link, t.id + "-", 1, ENOSPC});
       },
       {},
       TransferStatus::paused,
       kKept + "No space left on device (os error 28)",
       false,
       true,
       1,
       1},
      {"copy to another filesystem cut short by a full folder",
       kFile,
       kFile,
       true,
       [](EngineFixture&, const Transfer& t) {
         files::fault::arm({files::fault::Op::link, t.id + "-", 1, EXDEV});
         files::fault::arm({files::fault::Op::write, t.id, 1, ENOSPC});
       },
       {},
       TransferStatus::paused,
       kKept + "No space left on device (os error 28)",
       false,
       true,
       1,
       1},
      {"default download folder deleted: made again",
       kFile,
       kFile,
       true,
       [](EngineFixture& f, const Transfer&) { fs::remove(f.downloads()); },
       {},
       TransferStatus::completed,
       {},
       true,
       false,
       1,
       1},
      {"completion save failed",  // the link made stays, as nothing undoes it
       kFile,
       kFile,
       true,
       [](EngineFixture&, const Transfer& t) {
         // The save of the completed record fails after publication. The row therefore expects the
         // file published, the spool kept and the status paused.
         files::fault::arm({files::fault::Op::save, t.id, 1, 5});
       },
       {},
       TransferStatus::paused,
       kKept + "Input/output error (os error 5)",
       true,
       true,
       1,
       1},
      {"only the partial file's removal failed",
       kFile,
       kFile,
       true,
       [](EngineFixture&, const Transfer& t) {
         // Only the unlink of the `.part` file fails. The transfer still completes and is
         // published, and the spool file simply stays.
         files::fault::arm({files::fault::Op::unlink, t.id + ".part", 1, 5});
       },
       {},
       TransferStatus::completed,
       {},
       true,
       true,
       1,
       1},
  };
}

// Each row gets its own fault scope and fixture, so armed faults, files and records never carry
// over to the next row.
TEST(VerifyTransfer, EachOutcomeAsTheTableSays) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    files::fault::Scope faults;
    EngineFixture f;
    // The "replaced session" row depends on this registration being superseded by its hook.
    f.register_session();
    Transfer t = make_transfer(1, Direction::incoming, TransferStatus::transferring, c.sent.size());
    // The hash comes from `sent`, not `received`, which is what makes the "one byte changed" row
    // mismatch.
    t.sha256 = sha256_of(c.sent);
    // An offset equal to the size marks the file as completely received.
    t.offset = t.size;
    f.put(t);
    // The "partial file missing" row skips this write, so verification meets a missing spool file
    // and its error text.
    if (c.partial) write_file(f.spool_file(t), c.received);
    // The hook runs after `f.put`, so it can overwrite the stored record or plant files before the
    // check.
    if (c.prepare) c.prepare(f, t);

    Signals signals;
    const auto error = f.run(
        [&]() -> asio::awaitable<void> {
          co_await network::verify_transfer(f.state, kPeer, kToken, t);
        },
        &signals);
    EXPECT_EQ(error, c.error);
    const Transfer after = f.stored(t);
    EXPECT_EQ(after.status, c.status);
    if (c.transfer_error) {
      ASSERT_TRUE(after.error);
      EXPECT_NE(after.error->find(*c.transfer_error), std::string::npos) << *after.error;
      if (c.status == TransferStatus::paused) {
        EXPECT_EQ(*after.error, *c.transfer_error) << "the innermost cause alone";
        // A paused transfer keeps its full offset, so a retry can publish again without receiving
        // the file anew.
        EXPECT_EQ(after.offset, t.size);
        EXPECT_TRUE(fs::exists(f.spool_file(t)) && read_file(f.spool_file(t)) == c.received)
            << "kept whole";
        // The download folder may not exist, for example after a failed attempt. Any entry with
        // ".tavorin" in its name counts as a leftover draft.
        if (fs::exists(f.downloads()))
          for (const auto& entry : fs::directory_iterator(f.downloads())) {
            EXPECT_EQ(entry.path().filename().string().find(".tavorin"), std::string::npos)
                << "a draft left behind: " << entry.path();
          }
      }
    }
    if (c.published) {
      EXPECT_EQ(read_file(download_of(f, t)), c.sent);
    }
    // In this row the destination holds someone else's file, which must stay unchanged even though
    // nothing is published.
    if (c.name == "different file in the way") {
      EXPECT_EQ(read_file(download_of(f, t)), "mine") << "someone else's file stays";
    }
    // Checked in every row: the spool file exists exactly when the table says it should be left.
    EXPECT_EQ(fs::exists(f.spool_file(t)), c.partial_left);
    EXPECT_EQ(signals.wakes, c.wakes);
    EXPECT_EQ(signals.notices, c.notices);
  }
}

}  // namespace
}  // namespace engine_test
