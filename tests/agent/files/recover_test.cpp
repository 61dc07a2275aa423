/*
 * Exercises the start-up recovery of file transfers: each test stores transfer records and
 * messages through the StoreTest fixture, lays out spool files, drafts and download-folder
 * entries, calls recover once or twice, then checks the reloaded records and what is left on disk.
 * The RecoverTest helpers build a transfer whose sha256 matches a prefix of generated content,
 * plant its spool file and compute its spool and published paths, so expectations can be compared
 * byte for byte. Fault rules armed before recovery and traces started with fault::start_trace
 * inject errors into single operations and show which steps ran and in what order.
 * RecoverAtTheLimitTest inserts raw rows, including 10,000-row histories and undecodable JSON,
 * past the store's checks.
 */
#include "agent/files/recover.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "agent/files/layout.hpp"
#include "agent/files/primitives.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using protocol::Direction;
using protocol::MessageStatus;
using protocol::Transfer;
using protocol::TransferStatus;
using Op = fault::Op;
using ::testing::Contains;
using ::testing::Not;

// Limit that recover_now passes through settings; the tables check both sides of it: a size of
// exactly kMax goes on, kMax + 1 is rejected.
constexpr uint64_t kMax = 20'000'000;
// Expected error for an incoming transfer whose partial is absent, cannot be opened, or holds
// fewer bytes than its offset.
const std::string kMissing =
    "acknowledged partial file is missing or shorter than its durable offset";
// Expected errors for an outgoing transfer whose snapshot is absent (kSnapshotMissing) or holds
// fewer than size bytes (kSnapshotShort).
const std::string kSnapshotMissing =
    "Source snapshot is unavailable; upload the file again. source snapshot is missing";
const std::string kSnapshotShort =
    "Source snapshot is unavailable; upload the file again. source snapshot is incomplete";

// Adds transfer builders and path helpers on top of StoreTest so every test can plant a record and
// its spool file in one call.
class RecoverTest : public StoreTest {
 protected:
  // Builds a record that is not yet stored; sha256 covers only the first size bytes of content, so
  // content may run past size (extra spool bytes) or be shorter than it (an over-limit size with
  // small content) while the expected hash stays well defined.
  Transfer make(unsigned n, Direction d, TransferStatus s, uint64_t size, uint64_t offset,
                const std::string& content) {
    Transfer t = transfer(d);
    t.id = transfer_id(n);
    t.status = s;
    t.size = size;
    t.offset = offset;
    t.sha256 = sha256_of(content.substr(0, size));
    return t;
  }
  // A stored transfer whose spool file holds `content`.
  Transfer placed(unsigned n, Direction d, TransferStatus s, uint64_t size, uint64_t offset,
                  const std::string& content) {
    // The spool file is written before the record is stored, so recovery finds both.
    Transfer t = make(n, d, s, size, offset, content);
    write_file(spool_file(t), content);
    stored(t);
    return t;
  }
  fs::path spool_file(const Transfer& t) const { return spool_path(ctx_, t); }
  fs::path published(const Transfer& t) const { return download_path_in(downloads(), t); }
  // Runs the synchronous recovery with the given size limit; tests that need another download
  // folder call recover directly.
  void recover_now(uint64_t max = kMax) { recover(ctx_, settings(max)); }

  // Everything recovery could change: records, messages and both folders.
  std::map<std::string, std::string> snapshot_of_everything() const {
    // Keys are "transfer <id>", "message <id>" and the full path of each folder entry, so any
    // changed record, message, file content, or added or removed entry shows up as a difference.
    std::map<std::string, std::string> out;
    for (const auto& t : store_.transfers()) out["transfer " + t.id] = protocol::to_json(t);
    for (const auto& m : store_.all_messages()) out["message " + m.id] = protocol::to_json(m);
    for (const auto& folder : {spool(), downloads()}) {
      // The iterator does not descend, so only top-level entries of the spool and downloads
      // folders are compared; anything that is not a regular file is reduced to "other".
      for (const auto& e : fs::directory_iterator(folder)) {
        out[e.path().string()] = e.is_regular_file() ? sha256_of(read_file(e.path())) : "other";
      }
    }
    return out;
  }
};

// What is at a transfer's spool name before and after recovery.
enum class Spool { none, bytes, corrupt, folder };
// gone: nothing at the name, not even a link; cut: a file holding exactly the first offset bytes;
// untouched: the file as written; folder: the planted folder with its inner file.
enum class Left { gone, cut, untouched, folder };
// What sits at the published name before recovery: nothing, the exact first size bytes, or the
// unrelated 3000-byte `other` content.
enum class Dest { none, identical, different };

// All cases are planted side by side and recovered in one pass, so each check also shows that
// handling one transfer leaves the others' files and records alone.
TEST_F(RecoverTest, ScenarioTable) {
  // spool_bytes says how much of the generated content goes to disk; want and error are the
  // expected status and error, where an empty error means the stored one must stay as it was; left
  // and published describe the spool name and the published name afterwards.
  struct Case {
    const char* label;
    Direction direction;
    TransferStatus status;
    uint64_t size, offset;
    Spool spool;
    uint64_t spool_bytes;  // how many bytes of the content the spool file holds
    Dest dest;
    TransferStatus want;
    std::optional<std::string> error;
    Left left;
    bool published;
  };
  // First row traced: size 10,000,000, offset 3,145,728 and 3,500,000 spool bytes, longer than the
  // offset, so the file is cut back to 3,145,728 bytes and paused; the second row has only
  // 3,000,000 bytes, fewer than the offset, so it fails with kMissing and its file goes.
  const auto in = Direction::incoming;
  const auto out = Direction::outgoing;
  using S = TransferStatus;
  // clang-format off
  const Case cases[] = {
      {"partial longer than its offset is cut and paused", in, S::transferring, 10'000'000, 3'145'728, Spool::bytes, 3'500'000, Dest::none, S::paused, {}, Left::cut, false},
      {"partial shorter than its offset fails", in, S::transferring, 10'000'000, 3'145'728, Spool::bytes, 3'000'000, Dest::none, S::failed, kMissing, Left::gone, false},
      {"missing partial fails", in, S::paused, 4000, 0, Spool::none, 0, Dest::none, S::failed, kMissing, Left::gone, false},
      {"paused at its offset stays paused", in, S::paused, 3'000'000, 1'048'576, Spool::bytes, 1'048'576, Dest::none, S::paused, {}, Left::cut, false},
      {"complete and intact is published", in, S::transferring, 3000, 3000, Spool::bytes, 3000, Dest::none, S::completed, {}, Left::gone, true},
      {"complete with bytes past the end is cut, then published", in, S::transferring, 3000, 3000, Spool::bytes, 3500, Dest::none, S::completed, {}, Left::gone, true},
      {"one corrupt byte", in, S::transferring, 3000, 3000, Spool::corrupt, 3000, Dest::none, S::failed, "SHA-256 mismatch", Left::gone, false},
      {"identical file at the destination", in, S::paused, 3000, 3000, Spool::bytes, 3000, Dest::identical, S::completed, {}, Left::gone, true},
      {"different file at the destination", in, S::paused, 3000, 3000, Spool::bytes, 3000, Dest::different, S::failed, "destination collision", Left::gone, false},
      {"over the limit is rejected", in, S::paused, kMax + 1, 1'048'576, Spool::bytes, 1'048'576, Dest::none, S::rejected, "file exceeds configured limit", Left::gone, false},
      {"size at the limit goes on", in, S::paused, kMax, 0, Spool::bytes, 10, Dest::none, S::paused, {}, Left::cut, false},
      {"incoming offered is left alone", in, S::offered, 3000, 0, Spool::bytes, 10, Dest::none, S::offered, {}, Left::untouched, false},
      {"incoming awaiting_accept is left alone", in, S::awaiting_accept, 3000, 0, Spool::none, 0, Dest::none, S::awaiting_accept, {}, Left::gone, false},
      {"incoming failed loses its partial", in, S::failed, 3000, 0, Spool::bytes, 10, Dest::none, S::failed, {}, Left::gone, false},
      {"incoming cancelled loses its partial", in, S::cancelled, 3000, 0, Spool::bytes, 10, Dest::none, S::cancelled, {}, Left::gone, false},
      {"incoming completed loses a leftover partial", in, S::completed, 3000, 3000, Spool::bytes, 3000, Dest::none, S::completed, {}, Left::gone, false},
      {"folder at an open partial's name is kept", in, S::transferring, 3000, 0, Spool::folder, 0, Dest::none, S::failed, kMissing, Left::folder, false},
      {"folder at an over-limit partial's name is kept", in, S::paused, kMax + 1, 0, Spool::folder, 0, Dest::none, S::rejected, "file exceeds configured limit", Left::folder, false},
      {"folder at a cancelled partial's name is kept", in, S::cancelled, 3000, 0, Spool::folder, 0, Dest::none, S::cancelled, {}, Left::folder, false},
      {"outgoing transferring with its snapshot pauses", out, S::transferring, 5000, 0, Spool::bytes, 5000, Dest::none, S::paused, {}, Left::untouched, false},
      {"outgoing awaiting_accept with its snapshot stays", out, S::awaiting_accept, 5000, 0, Spool::bytes, 5000, Dest::none, S::awaiting_accept, {}, Left::untouched, false},
      {"outgoing offered without snapshot fails", out, S::offered, 5000, 0, Spool::none, 0, Dest::none, S::failed, kSnapshotMissing, Left::gone, false},
      {"outgoing paused without snapshot fails", out, S::paused, 5000, 0, Spool::none, 0, Dest::none, S::failed, kSnapshotMissing, Left::gone, false},
      {"outgoing transferring with a short snapshot fails", out, S::transferring, 5000, 0, Spool::bytes, 4999, Dest::none, S::failed, kSnapshotShort, Left::untouched, false},
      {"outgoing failed keeps its snapshot", out, S::failed, 5000, 0, Spool::bytes, 5000, Dest::none, S::failed, {}, Left::untouched, false},
      {"outgoing completed loses its snapshot", out, S::completed, 5000, 5000, Spool::bytes, 5000, Dest::none, S::completed, {}, Left::gone, false},
      {"outgoing rejected loses its snapshot", out, S::rejected, 5000, 0, Spool::bytes, 5000, Dest::none, S::rejected, {}, Left::gone, false},
      {"outgoing cancelled loses its snapshot", out, S::cancelled, 5000, 0, Spool::bytes, 5000, Dest::none, S::cancelled, {}, Left::gone, false},
  };
  // clang-format on

  const std::string other = pattern(3000, 99);
  // before and contents are indexed like cases, so the checks can recompute each expected file
  // from the generated bytes.
  std::vector<Transfer> before;
  std::vector<std::string> contents;
  unsigned n = 0;
  for (const auto& c : cases) {
    // Sizes above 10,000,000 (only the kMax and kMax + 1 rows) are ignored here, so kMax + 1 with
    // 1,048,576 spool bytes generates 1,048,576 bytes rather than 20 MB; otherwise the longer of
    // size and spool_bytes is used, e.g. size 3000 with 3500 spool bytes gives 3500 bytes, letting
    // the partial run past the end. ++n gives each case its own id number, also passed to pattern.
    const std::string content =
        pattern(std::max<uint64_t>(c.size > 10'000'000 ? 0 : c.size, c.spool_bytes), ++n);
    Transfer t = make(n, c.direction, c.status, c.size, c.offset, content);
    switch (c.spool) {
      case Spool::none:
        break;
      case Spool::bytes:
        write_file(spool_file(t), content.substr(0, c.spool_bytes));
        break;
      case Spool::corrupt: {
        std::string bad = content.substr(0, c.spool_bytes);
        // Flips the low bit of the middle byte, byte 1500 of 3000, so the length still matches and
        // only the SHA-256 check can catch it.
        bad[bad.size() / 2] ^= 1;
        write_file(spool_file(t), bad);
        break;
      }
      case Spool::folder:
        // A folder with a file inside stands at the spool name, so the check can tell it was
        // neither removed nor replaced.
        fs::create_directory(spool_file(t));
        write_file(spool_file(t) / "inside", "kept");
        break;
    }
    // An identical destination holds exactly what publishing would write, the first size bytes.
    if (c.dest == Dest::identical) write_file(published(t), content.substr(0, c.size));
    if (c.dest == Dest::different) write_file(published(t), other);
    stored(t);
    before.push_back(t);
    contents.push_back(content);
  }

  // One recovery over the whole table; any throw fails every case at once.
  ASSERT_NO_THROW(recover_now());

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const Transfer& t = before[i];
    const Transfer after = loaded(t);
    EXPECT_EQ(after.status, c.want);
    // With no expected error, the reloaded error must equal the one stored by make, so recovery
    // sets none on these paths.
    if (c.error) {
      EXPECT_EQ(after.error, c.error);
    } else {
      EXPECT_EQ(after.error, t.error);
    }
    // The offset never changes in any row: a cut shrinks the file down to the offset, and a
    // failure keeps the offset it had.
    EXPECT_EQ(after.offset, t.offset);
    // Only outgoing transfers newly failed by recovery must be marked source_unavailable; rows
    // stored as failed are left as they were.
    if (c.direction == out && c.want == S::failed && c.status != S::failed) {
      EXPECT_EQ(after.failure_kind, protocol::TransferFailureKind::source_unavailable);
    }
    const fs::path file = spool_file(t);
    switch (c.left) {
      case Left::gone:
        // symlink_status makes a dangling link at the name count as present, so gone means nothing
        // at all is there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        break;
      case Left::cut:
        // E.g. the first row must hold its first 3,145,728 bytes, and the size-at-the-limit row,
        // offset 0, an empty file.
        EXPECT_EQ(read_file(file), contents[i].substr(0, t.offset));
        break;
      case Left::untouched:
        EXPECT_EQ(read_file(file), contents[i].substr(0, c.spool_bytes));
        break;
      case Left::folder:
        EXPECT_EQ(read_file(file / "inside"), "kept");
        break;
    }
    if (c.published) {
      EXPECT_EQ(read_file(published(t)), contents[i].substr(0, c.size));
    } else if (c.dest == Dest::different) {
      EXPECT_EQ(read_file(published(t)), other);
    } else {
      EXPECT_FALSE(fs::exists(published(t)));
    }
  }
}

// A verified file whose publication fails for a reason that may pass is
// kept, paused at its full offset with the reason; the next start publishes it.
TEST_F(RecoverTest, APublicationThatMayPassKeepsTheFileForTheNextStart) {
  // folder is the download folder for the first start only, fault is armed around that start,
  // cause is the text expected after the kept-but-not-published prefix, and linked says the
  // published name already exists afterwards.
  struct Case {
    const char* label;
    std::string folder;  // the download folder of the first start
    std::optional<fault::Rule> fault;
    std::string cause;
    bool linked;  // the first start left the published name
  };
  const std::string downloads_folder = downloads().string();
  // The three causes: a download folder that does not exist, an ENOSPC link failure on a path
  // containing "-report", and an EIO sync of the downloads folder, which fails after the link, so
  // the published name is already there.
  const std::vector<Case> cases = {
      {"download folder missing",
       (downloads() / "gone").string(),
       {},
       "download folder " + (downloads() / "gone").string() + " is missing",
       false},
      {"download folder full", downloads_folder, fault::Rule{Op::link, "-report", 1, ENOSPC},
       "No space left on device (os error 28)", false},
      {"download folder sync failed", downloads_folder,
       fault::Rule{Op::sync_dir, downloads_folder, 1, EIO}, "Input/output error (os error 5)",
       true},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = pattern(3000, ++n);
    Transfer t = placed(n, Direction::incoming, TransferStatus::transferring, 3000, 3000, content);
    // The fault is reset right after the first start so the checks and the second start run
    // without it.
    if (c.fault) fault::arm(*c.fault);
    recover(ctx_, protocol::Settings{c.folder, kMax});
    fault::reset();
    Transfer kept = loaded(t);
    EXPECT_EQ(kept.status, TransferStatus::paused);
    EXPECT_EQ(kept.error, "received file kept but not yet published: " + c.cause);
    // Offset equal to size records that the file was fully verified, and the whole spool file is
    // kept for the next start.
    EXPECT_EQ(kept.offset, t.size);
    EXPECT_TRUE(fs::exists(spool_file(t)) && read_file(spool_file(t)) == content) << "kept whole";
    EXPECT_EQ(fs::exists(published(t)), c.linked);

    // The second start uses the real downloads folder and no fault; in the linked case the
    // published name already holds the same bytes, and the transfer must still complete and lose
    // its spool file.
    recover_now();
    const Transfer done = loaded(t);
    EXPECT_EQ(done.status, TransferStatus::completed);
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_TRUE(fs::exists(published(t)) && read_file(published(t)) == content) << "published";
    EXPECT_FALSE(fs::exists(spool_file(t)));
  }
}

// The limit acts before the partial file is opened: an over-size file is
// never read or cut, only removed, and the rejection is saved after that.
TEST_F(RecoverTest, OverLimitPartialIsRemovedWithoutBeingOpened) {
  const std::string content = pattern(5000);
  // 5000-byte paused partial against a limit of 1000, so it is over the limit.
  Transfer t = placed(1, Direction::incoming, TransferStatus::paused, 5000, 0, content);
  fault::start_trace();
  recover_now(1000);
  std::vector<std::string> on_partial;
  for (const auto& e : fault::trace()) {
    // Keeps only the traced operations whose path is exactly this partial, as names of operations.
    if (e.path == spool_file(t).native()) on_partial.emplace_back(fault::to_string(e.op));
  }
  // An unlink and nothing else: no open, stat, truncate or sync ever reaches the over-limit file.
  EXPECT_EQ(on_partial, std::vector<std::string>{"unlink"});
  EXPECT_EQ(loaded(t).status, TransferStatus::rejected);
  EXPECT_EQ(loaded(t).error, "file exceeds configured limit");
}

// A failed transfer is saved before its partial file goes, so a crash in
// between leaves a record that no longer counts on the file.
TEST_F(RecoverTest, FailedRecordIsSavedBeforeThePartialIsRemoved) {
  const std::string content = pattern(3000);
  Transfer t = make(1, Direction::incoming, TransferStatus::transferring, 3000, 3000, content);
  std::string bad = content;
  // Flipping one bit at byte 10 keeps the length at 3000, so the partial looks complete and fails
  // only on its hash.
  bad[10] ^= 1;
  write_file(spool_file(t), bad);
  stored(t);
  fault::start_trace();
  recover_now();
  // durable_steps lists the traced durable steps as strings; the record's save must come before
  // the unlink of its .part file.
  const auto steps = durable_steps();
  const auto save = std::find(steps.begin(), steps.end(), "save " + t.id);
  const auto unlink = std::find(steps.begin(), steps.end(), "unlink " + t.id + ".part");
  ASSERT_NE(save, steps.end());
  ASSERT_NE(unlink, steps.end());
  // Both iterators point into the same vector, so comparing them compares positions.
  EXPECT_LT(save, unlink);
  EXPECT_EQ(loaded(t).error, "SHA-256 mismatch");
}

// Only an outgoing transfer that was transferring is saved again.
TEST_F(RecoverTest, OpenOutgoingTransfersAreSavedOnlyWhenTheyChange) {
  std::vector<Transfer> ts;
  // Each open status gets a complete 100-byte snapshot, so no snapshot check fails and only the
  // transferring one has something to change.
  const TransferStatus statuses[] = {TransferStatus::offered, TransferStatus::awaiting_accept,
                                     TransferStatus::transferring, TransferStatus::paused};
  unsigned n = 0;
  for (auto s : statuses) {
    const std::string content = pattern(100, ++n);
    Transfer t = placed(n, Direction::outgoing, s, 100, 0, content);
    ts.push_back(t);
  }
  fault::start_trace();
  recover_now();
  std::vector<std::string> saves;
  for (const auto& step : durable_steps()) {
    if (step.starts_with("save ")) saves.push_back(step);
  }
  // Exactly two saves: the messages and the transferring transfer, which becomes paused; offered,
  // awaiting_accept and paused records are not written again, and notices_ stays at zero.
  EXPECT_EQ(saves, (std::vector<std::string>{"save messages", "save " + ts[2].id}));
  EXPECT_EQ(loaded(ts[2]).status, TransferStatus::paused);
  EXPECT_EQ(notices_, 0);
}

TEST_F(RecoverTest, SendingMessagesBecomePendingAndIncomingOnesStay) {
  // Every field is fixed, so the incoming message can be compared whole after recovery.
  auto message = [](std::string id, Direction d, MessageStatus s) {
    protocol::Message m;
    m.id = std::move(id);
    m.peer_id = std::string(64, 'b');
    m.direction = d;
    m.body = "hello";
    m.created_at = 1'700'000'000'000;
    m.status = s;
    return m;
  };
  const auto sending = message(transfer_id(1), Direction::outgoing, MessageStatus::sending);
  const auto incoming = message(transfer_id(2), Direction::incoming, MessageStatus::sent);
  store_.insert_message(sending);
  store_.insert_message(incoming);
  recover_now();
  // An outgoing message caught while sending goes back to pending; the incoming one must come back
  // equal in every field.
  EXPECT_EQ(store_.message(sending.id).status, MessageStatus::pending);
  EXPECT_EQ(store_.message(incoming.id), incoming);
}

TEST_F(RecoverTest, SweepRemovesStrayFilesAndKeepsFoldersAndLinks) {
  const std::string content = pattern(100);
  // An offered incoming transfer with early bytes and an awaiting_accept outgoing one with its
  // snapshot: both files belong to stored transfers and must survive the sweep.
  Transfer in = make(1, Direction::incoming, TransferStatus::offered, 100, 0, content);
  Transfer outgoing =
      make(2, Direction::outgoing, TransferStatus::awaiting_accept, 100, 0, content);
  stored(in);
  stored(outgoing);
  write_file(spool_file(in), "early");
  write_file(spool_file(outgoing), content);
  // None of these names is the spool name of a stored transfer, so the sweep removes all three.
  const fs::path strays[] = {
      spool() / (transfer_id(9) + ".send"),  // an upload that never became a transfer
      spool() / (in.id + ".send"),           // the wrong extension for an incoming transfer
      spool() / (".tavorin-mobile-" + std::string(64, 'c') + "-" + transfer_id(8) + ".part"),
  };
  for (const auto& p : strays) write_file(p, "stray");
  // A folder with a file inside and a link to a file outside the spool: the sweep must leave the
  // folder, the link and the link's target.
  fs::create_directory(spool() / "folder");
  write_file(spool() / "folder" / "inside", "kept");
  write_file(dir_.path() / "outside", "target");
  fs::create_symlink(dir_.path() / "outside", spool() / "link");

  recover_now();

  for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(read_file(spool_file(in)), "early");
  EXPECT_EQ(read_file(spool_file(outgoing)), content);
  EXPECT_EQ(read_file(spool() / "folder" / "inside"), "kept");
  EXPECT_TRUE(fs::is_symlink(spool() / "link"));
  EXPECT_EQ(read_file(dir_.path() / "outside"), "target");
}

// What a copy into a download folder on another filesystem leaves when the
// agent dies mid-way: its draft goes, and the transfer, complete in the spool,
// is published again. Drafts of transfers this store does not know (another
// agent's, sharing the folder) and entries that are not regular files stay.
TEST_F(RecoverTest, SweepRemovesItsOwnDraftsFromTheDownloadFolder) {
  const std::string content = pattern(3000);
  // Complete and verified but not yet published; its 1000-byte draft is what an interrupted copy
  // would leave.
  Transfer complete =
      placed(1, Direction::incoming, TransferStatus::transferring, 3000, 3000, content);
  Transfer finished = make(2, Direction::incoming, TransferStatus::completed, 3000, 3000, content);
  stored(finished);
  write_file(draft_path_in(downloads(), complete), content.substr(0, 1000));
  write_file(draft_path_in(downloads(), finished), content);
  // unknown is never stored, so its draft belongs to no transfer this store knows; folder is
  // stored, but a directory stands at its draft name.
  Transfer unknown = make(3, Direction::incoming, TransferStatus::transferring, 10, 10, content);
  Transfer folder = make(4, Direction::incoming, TransferStatus::completed, 10, 10, content);
  stored(folder);
  write_file(draft_path_in(downloads(), unknown), "another agent's copy");
  fs::create_directory(draft_path_in(downloads(), folder));
  // A file in the downloads folder whose name is not a draft name of this store.
  const fs::path phone =
      downloads() / (".tavorin-mobile-" + std::string(64, 'c') + "-" + transfer_id(8) + ".part");
  write_file(phone, "the phone's");

  // EXDEV is the error for a link across filesystems, so publishing has to go through a copy
  // instead of a link.
  fault::arm({Op::link, "", 1, EXDEV});
  recover_now();

  // Despite the failing link, the complete transfer is published with its full content, and both
  // drafts of known transfers are gone.
  EXPECT_EQ(loaded(complete).status, TransferStatus::completed);
  EXPECT_EQ(read_file(published(complete)), content);
  EXPECT_FALSE(fs::exists(draft_path_in(downloads(), complete)));
  EXPECT_FALSE(fs::exists(draft_path_in(downloads(), finished)));
  EXPECT_EQ(read_file(draft_path_in(downloads(), unknown)), "another agent's copy");
  EXPECT_TRUE(fs::is_directory(draft_path_in(downloads(), folder)));
  EXPECT_EQ(read_file(phone), "the phone's");
}

// A download folder that cannot be read for drafts fails no start.
TEST_F(RecoverTest, UnreadableDownloadFolderDoesNotStopRecovery) {
  const std::string content = pattern(3000);
  // 3000-byte partial at offset 1000, so recovery should cut it and pause.
  Transfer t = placed(1, Direction::incoming, TransferStatus::transferring, 3000, 1000, content);
  // The download folder given to recovery is a regular file, so it cannot be listed for drafts.
  write_file(dir_.path() / "not a folder", "");
  EXPECT_NO_THROW(recover(ctx_, protocol::Settings{(dir_.path() / "not a folder").string(), kMax}));
  EXPECT_EQ(loaded(t).status, TransferStatus::paused);
}

TEST_F(RecoverTest, UndecodableTransferRowStopsBeforeAnyRepair) {
  // The partial holds 2,000,000 bytes against an offset of 1,048,576, so any repair that ran would
  // cut it.
  const std::string content = pattern(2'000'000);
  Transfer t =
      placed(1, Direction::incoming, TransferStatus::transferring, 3'000'000, 1'048'576, content);
  // A second row with truncated JSON that the store cannot decode.
  store_.run([](store::Session& s) {
    s.db()
        .prepare("INSERT INTO transfers VALUES (?,?,?)")
        .bind(1, transfer_id(2))
        .bind(2, std::string(64, 'a'))
        .bind(3, "{\"id\":")
        .run();
  });
  // Recovery must throw, and the intact transfer's record and its full-length partial show that no
  // repair ran first.
  EXPECT_THROW(recover_now(), tavorin::Error);
  EXPECT_EQ(loaded(t), t);
  EXPECT_EQ(fs::file_size(spool_file(t)), content.size());
}

// Injected failures: the ones of a single transfer's files are recorded in
// it; the ones that leave the spool in doubt end recovery.
TEST_F(RecoverTest, WhichFailuresAreFatal) {
  // op and where pick the first matching operation to fail; fatal says whether recovery must
  // throw.
  struct Case {
    Op op;
    std::string where;
    bool fatal;
  } cases[] = {
      {Op::open, ".part", false},  // cannot open: recorded as missing
      {Op::stat, ".part", true},   // metadata of the opened file
      {Op::truncate, ".part", true},    {Op::sync, ".part", true},
      {Op::save, transfer_id(1), true}, {Op::unlink, "stray", true},
      {Op::sync_dir, "spool", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(fault::to_string(c.op)) + " " + c.where);
    // The spool is rebuilt and faults reset on each pass, so no file or armed rule carries over
    // between cases.
    fs::remove_all(spool());
    fs::create_directory(spool());
    const std::string content = pattern(3000);
    // Offset 0 with all 3000 bytes on disk, so the partial must be cut, putting truncate and sync
    // on its path, and the stray file gives the sweep something to unlink.
    Transfer t = make(1, Direction::incoming, TransferStatus::transferring, 3000, 0, content);
    write_file(spool_file(t), content);
    write_file(spool() / "stray", "x");
    stored(t);
    fault::reset();
    fault::arm({.op = c.op, .path_contains = c.where, .nth = 1});
    bool threw = false;
    try {
      recover_now();
    } catch (const tavorin::Error& e) {
      threw = true;
      // Every fatal failure must surface with the io_error code.
      EXPECT_EQ(e.code(), std::errc::io_error);
    }
    EXPECT_EQ(threw, c.fatal);
    // A failed open is the only non-fatal case, recorded on the transfer as a missing partial.
    if (!c.fatal) {
      EXPECT_EQ(loaded(t).status, TransferStatus::failed);
      EXPECT_EQ(loaded(t).error, kMissing);
    }
  }
}

TEST_F(RecoverTest, SecondRunChangesNothing) {
  unsigned n = 0;
  // bytes is how much content goes to disk; zero writes no spool file at all.
  auto add = [&](Direction d, TransferStatus s, uint64_t size, uint64_t offset, uint64_t bytes) {
    const std::string content = pattern(std::max(size, bytes), ++n);
    Transfer t = make(n, d, s, size, offset, content);
    if (bytes) write_file(spool_file(t), content.substr(0, bytes));
    stored(t);
  };
  add(Direction::incoming, TransferStatus::transferring, 3'000'000, 1'048'576, 1'500'000);
  add(Direction::incoming, TransferStatus::paused, 3000, 3000, 3000);
  // Size 3000 at offset 3000 with only 2000 bytes on disk: the first run fails it, and the second
  // must find nothing left to do.
  add(Direction::incoming, TransferStatus::transferring, 3000, 3000, 2000);
  add(Direction::incoming, TransferStatus::paused, kMax + 1, 0, 10);
  add(Direction::outgoing, TransferStatus::transferring, 4000, 0, 4000);
  add(Direction::outgoing, TransferStatus::paused, 4000, 0, 0);
  add(Direction::outgoing, TransferStatus::completed, 4000, 4000, 4000);
  write_file(spool() / "stray.send", "x");
  // A folder at an unknown transfer's partial name, which the first run keeps and the second must
  // keep too.
  fs::create_directory(spool() / (transfer_id(50) + ".part"));

  recover_now();
  const auto first = snapshot_of_everything();
  recover_now();
  // The second run must leave every record, message and folder entry as the first left it, and no
  // transfer may still be transferring.
  EXPECT_EQ(snapshot_of_everything(), first);
  for (const auto& t : store_.transfers()) EXPECT_NE(t.status, TransferStatus::transferring);
}

// A history at the limit: 10,000 transfer rows, nearly all completed without
// files, with open ones at its start, middle and end and final ones with and
// without leftover spool files. Recovery repairs the open ones and sweeps the
// spool as a full read would, touching only the files that are there; a
// damaged row it cannot change does not stop it, one it can change does.
class RecoverAtTheLimitTest : public RecoverTest {
 protected:
  // A row as the store writes it, put in without the store's limit checks.
  void row(const std::string& id, const std::string& value) {
    // Peer id is a fixed 64-character value; value is stored as the raw row text, decodable or
    // not.
    store_.run([&](store::Session& s) {
      s.db()
          .prepare("INSERT INTO transfers VALUES (?,?,?)")
          .bind(1, id)
          .bind(2, std::string(64, 'a'))
          .bind(3, value)
          .run();
    });
  }
  void row(const Transfer& t) { row(t.id, protocol::to_json(t)); }
  // `n` completed outgoing transfers without files, ids "bulk<prefix>-<i>".
  void bulk(int n, const std::string& prefix) {
    // A single completed outgoing record serves as the template; its id is replaced by a
    // placeholder in the JSON.
    Transfer t = make(0, Direction::outgoing, TransferStatus::completed, 100, 100, "");
    std::string json = protocol::to_json(t);
    json.replace(json.find(t.id), t.id.size(), "@ID@");
    store_.run([&](store::Session& s) {
      // A recursive CTE inserts all n rows in one transaction, substituting each generated id into
      // the JSON, e.g. bulk(3, "a") inserts bulka-1, bulka-2 and bulka-3.
      s.db().execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                      "i<" +
                      std::to_string(n) + ") INSERT INTO transfers SELECT 'bulk" + prefix +
                      "-'||i, '" + t.peer_id + "', replace('" + json + "','@ID@','bulk" + prefix +
                      "-'||i) FROM n; COMMIT;")
                         .c_str());
    });
  }
};

TEST_F(RecoverAtTheLimitTest, OnlyWhatIsThereIsTouched) {
  using S = TransferStatus;
  const auto in = Direction::incoming;
  const auto out = Direction::outgoing;
  enum class Put { none, file, link, folder };
  enum class After { gone, cut, kept, published };
  struct Case {
    const char* label;
    // Which part of the history the row goes in: before, between or after the two bulk blocks.
    int where;  // 0 start, 1 middle, 2 end of the history
    Direction direction;
    TransferStatus status;
    uint64_t size, offset;
    Put put;
    TransferStatus want;
    After after;
  };
  // clang-format off
  const Case cases[] = {
      {"open incoming at the start is cut and paused", 0, in, S::transferring, 3'000'000, 1'048'576, Put::file, S::paused, After::cut},
      {"completed incoming with a leftover partial", 0, in, S::completed, 3000, 3000, Put::file, S::completed, After::gone},
      {"open outgoing in the middle pauses", 1, out, S::transferring, 5000, 0, Put::file, S::paused, After::kept},
      {"failed outgoing keeps its snapshot", 1, out, S::failed, 5000, 0, Put::file, S::failed, After::kept},
      {"failed incoming loses its partial", 1, in, S::failed, 5000, 0, Put::file, S::failed, After::gone},
      {"cancelled incoming loses a link at its name", 1, in, S::cancelled, 5000, 0, Put::link, S::cancelled, After::gone},
      {"rejected outgoing keeps a folder at its name", 1, out, S::rejected, 5000, 0, Put::folder, S::rejected, After::kept},
      {"completed outgoing without a file", 1, out, S::completed, 5000, 5000, Put::none, S::completed, After::gone},
      {"open outgoing at the end without its snapshot fails", 2, out, S::awaiting_accept, 5000, 0, Put::none, S::failed, After::gone},
      {"complete incoming at the end is published", 2, in, S::paused, 3000, 3000, Put::file, S::completed, After::published},
      {"incoming offered at the end keeps an early file", 2, in, S::offered, 3000, 0, Put::file, S::offered, After::kept},
      {"completed outgoing at the end with a leftover snapshot", 2, out, S::completed, 5000, 5000, Put::file, S::completed, After::gone},
  };
  // clang-format on
  std::vector<Transfer> before(std::size(cases));
  // Unlinks expected: an entry removed, the attempt on a folder, the partial
  // of a published file.
  int unlinks_expected = 0;
  const auto place = [&](int where) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      if (c.where != where) continue;
      const unsigned n = static_cast<unsigned>(i) + 1;
      // Content is capped at 3,500,000 bytes so the 3,000,000-byte case stays small.
      const std::string content = pattern(std::min<uint64_t>(c.size, 3'500'000), n);
      Transfer t = make(n, c.direction, c.status, c.size, c.offset, content);
      switch (c.put) {
        case Put::none:
          break;
        case Put::file:
          write_file(spool_file(t),
                     c.size > 3000 && c.direction == in ? content.substr(0, 1'500'000) : content);
          break;
        case Put::link:
          fs::create_symlink(dir_.path() / "elsewhere", spool_file(t));
          break;
        case Put::folder:
          fs::create_directory(spool_file(t));
          break;
      }
      // Counted: every planted entry except a cut partial, the offered one's file and any kept
      // file; a kept folder still counts as an attempted unlink. Tallied, the cases give 6; the
      // damaged row's file and stray.part bring the total to 8, and stray-link is not counted.
      if (c.put != Put::none && c.after != After::cut && c.want != S::offered &&
          !(c.after == After::kept && c.put == Put::file)) {
        ++unlinks_expected;
      }
      row(t);
      before[i] = t;
    }
  };
  // Order: start cases, 4,990 bulk rows, middle cases, the damaged row, 4,997 bulk rows, end
  // cases.
  place(0);
  bulk(4'990, "a");
  place(1);
  // A final row that no longer reads, with a leftover file: recovery cannot
  // change it, so it does not stop there, and its file still goes.
  row(transfer_id(900),
      "{\"id\":\"" + transfer_id(900) +
          "\",\"direction\":\"outgoing\",\"status\":\"completed\",\"size\":\"x\"}");
  write_file(spool() / (transfer_id(900) + ".send"), "left");
  ++unlinks_expected;
  bulk(4'997, "b");
  place(2);
  write_file(spool() / "stray.part", "x");
  ++unlinks_expected;
  fs::create_symlink(dir_.path() / "elsewhere", spool() / "stray-link");
  // 2 + 4,990 + 6 + 1 + 4,997 + 4 rows make exactly 10,000.
  ASSERT_EQ(store_.run([](store::Session& s) {
    auto st = s.db().prepare("SELECT COUNT(*) FROM transfers");
    st.step();
    return st.int64(0);
  }),
            10'000);

  fault::start_trace();
  ASSERT_NO_THROW(recover_now());
  int unlinks = 0;
  // Every traced unlink counts, whatever its path, so an extra unlink anywhere breaks the total.
  for (const auto& e : fault::trace()) unlinks += e.op == Op::unlink ? 1 : 0;
  EXPECT_EQ(unlinks, unlinks_expected);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const Transfer& t = before[i];
    EXPECT_EQ(loaded(t).status, c.want);
    const fs::path file = spool_file(t);
    switch (c.after) {
      case After::gone:
      case After::published:
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        break;
      case After::cut:
        EXPECT_EQ(fs::file_size(file), t.offset);
        break;
      case After::kept:
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
        break;
    }
    EXPECT_EQ(fs::exists(published(t)), c.after == After::published);
  }
  // The undecodable row's leftover .send file still goes, stray.part goes, and the stray link
  // stays.
  EXPECT_FALSE(fs::exists(spool() / (transfer_id(900) + ".send")));
  EXPECT_FALSE(fs::exists(spool() / "stray.part"));
  EXPECT_TRUE(fs::is_symlink(spool() / "stray-link"));
}

// A damaged row among the open ones stops recovery before any repair, as a
// full read did, wherever it stands in a long history.
TEST_F(RecoverAtTheLimitTest, DamagedOpenRowStopsBeforeAnyRepair) {
  const std::string content = pattern(2'000'000);
  // The partial is 2,000,000 bytes against an offset of 1,048,576, so any repair before the throw
  // would show in its size.
  Transfer t =
      make(1, Direction::incoming, TransferStatus::transferring, 3'000'000, 1'048'576, content);
  write_file(spool_file(t), content);
  row(t);
  // 1 valid row, 9,997 bulk rows and the 2 damaged rows make 10,000.
  bulk(9'997, "a");
  row(transfer_id(2), "{\"id\":\"" + transfer_id(2) + "\",\"status\":\"paused\",\"size\":\"x\"}");
  row(transfer_id(3), "not json");
  // The first pass meets both damaged rows; the delete then removes the bad-status row, so the
  // second pass throws on the "not json" row alone.
  for (const char* damaged : {"status", "json"}) {
    SCOPED_TRACE(damaged);
    EXPECT_THROW(recover_now(), protocol::json::Error);
    EXPECT_EQ(loaded(t), t);
    EXPECT_EQ(fs::file_size(spool_file(t)), content.size());
    store_.run([&](store::Session& s) {
      s.db().prepare("DELETE FROM transfers WHERE id=?").bind(1, transfer_id(2)).run();
    });
  }
}

TEST_F(RecoverTest, AsyncRecoveryRunsOnThePoolUnderTheSettingsReadLock) {
  const std::string content = pattern(3000);
  Transfer t = placed(1, Direction::incoming, TransferStatus::transferring, 3000, 3000, content);
  // The coroutine runs on io; the pool has a single thread and the settings sit behind the async
  // lock.
  boost::asio::io_context io;
  runtime::BlockingPool pool(1);
  async::SettingsLock settings(this->settings());
  auto done =
      boost::asio::co_spawn(io, async::recover(pool, ctx_, settings), boost::asio::use_future);
  io.run();
  // get rethrows any exception from the coroutine, so a failing recovery fails the test here.
  done.get();
  // The pool is shut down before the checks, once the recovery has finished.
  pool.shutdown();
  EXPECT_EQ(loaded(t).status, TransferStatus::completed);
  EXPECT_EQ(read_file(published(t)), content);
}

}  // namespace
}  // namespace files::test
