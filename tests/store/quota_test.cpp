// The storage quota, the pending and history limits, and upload reservations.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <fstream>

#include "fixture.hpp"
#include "protocol/ids.hpp"

namespace store_test {
namespace {

std::filesystem::path published_in(const std::filesystem::path& folder,
                                   const protocol::Transfer& transfer) {
  return folder / protocol::published_name(transfer.id, transfer.name);
}

using ::testing::ElementsAre;

constexpr uint64_t kQuota = 8 * kGiB;

// A file of `size` bytes that takes no disk space.
void sparse_file(const std::filesystem::path& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

Transfer outgoing(std::string id, uint64_t size,
                  TransferStatus status = TransferStatus::awaiting_accept) {
  return transfer(std::move(id), status, Direction::outgoing, size);
}

class QuotaTest : public StoreTest {
 protected:
  QuotaTest() {
    std::filesystem::create_directories(store_.spool());
    std::filesystem::create_directories(downloads_);
    store_.put("settings", protocol::Settings{downloads_.string(), kQuota});
  }
  void clear() const { sql("DELETE FROM uploads; DELETE FROM transfers;"); }
  void put(const Transfer& t) const {
    sql("INSERT INTO transfers VALUES ('" + t.id + "', '" + t.peer_id + "', '" +
        protocol::to_json(t) + "')");
  }
  static void write_file(const std::filesystem::path& path) { std::ofstream(path) << "x"; }
  std::vector<int64_t> upload_sizes() const {
    return store_.run([](store::Session& s) {
      std::vector<int64_t> sizes;
      auto st = s.db().prepare("SELECT size FROM uploads ORDER BY rowid");
      while (st.step()) sizes.push_back(st.int64(0));
      return sizes;
    });
  }
  const std::filesystem::path downloads_ = dir_.path() / "downloads";
};

TEST_F(QuotaTest, UploadReservationExamples) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    uint64_t minimum, maximum;
    std::string result;  // the size granted, or the error
  };
  const auto nothing = [] {};
  const auto nearly_full = [&] { store_.reserve_upload("other", kQuota - kMiB); };
  const std::vector<Case> cases = {
      {"8 GiB exactly", nothing, kQuota, kQuota, std::to_string(kQuota)},
      {"maximum over 8 GiB", nothing, 0, kQuota + 1, "invalid upload reservation"},
      {"both over 8 GiB", nothing, kQuota + 1, kQuota + 1, "invalid upload reservation"},
      {"minimum over maximum", nothing, 2, 1, "invalid upload reservation"},
      {"nearly full, 512 KiB", nearly_full, kMiB / 2, 2 * kMiB, std::to_string(kMiB / 2)},
      {"nearly full, 1 MiB", nearly_full, kMiB, 2 * kMiB, std::to_string(kMiB)},
      {"nearly full, 1 MiB + 1", nearly_full, kMiB + 1, 2 * kMiB, "storage quota exceeded"},
      {"nearly full, min over max", nearly_full, 3 * kMiB, 2 * kMiB, "invalid upload reservation"},
      {"room for the maximum", [&] { store_.reserve(outgoing("t", kQuota - 3 * kMiB)); }, kMiB,
       2 * kMiB, std::to_string(2 * kMiB)},
      {"own earlier row not counted", [&] { store_.reserve_upload("u", kQuota); }, kQuota, kQuota,
       std::to_string(kQuota)},
      {"overflowing maximum grants the minimum",
       [&] { sql("INSERT INTO uploads VALUES ('other', " + std::to_string(kQuota) + ")"); }, 0, 0,
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    c.setup();
    const auto before = upload_sizes();
    std::string result;
    try {
      result = std::to_string(store_.reserve_upload_up_to("u", c.minimum, c.maximum));
    } catch (const tavorin::Error& e) {
      result = e.what();
      EXPECT_EQ(upload_sizes(), before);
    }
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(QuotaTest, ReserveUploadGrowsOneRow) {
  store_.reserve_upload("u", 0);
  EXPECT_EQ(store_.reserve_upload_up_to("u", 1, kMiB), kMiB);
  store_.reserve_upload("u", 1234);
  EXPECT_THAT(upload_sizes(), ElementsAre(1234));
  store_.release_upload("u");
  store_.release_upload("u");  // nothing to delete is fine
  EXPECT_TRUE(upload_sizes().empty());
  store_.reserve_upload("a", 1);
  store_.reserve_upload("b", 2);
  store_.release_all_uploads();
  EXPECT_TRUE(upload_sizes().empty());
}

TEST_F(QuotaTest, ReserveCountsEveryOtherRowAndReplacesItsOwn) {
  auto accepted = transfer("in", TransferStatus::transferring, Direction::incoming, kQuota);
  store_.receive_offer(transfer("in", TransferStatus::offered, Direction::incoming, kQuota), kQuota,
                       false);
  store_.reserve(accepted);  // the stored offer does not count against itself
  EXPECT_EQ(store_.transfer("in"), accepted);
  store_.reserve(accepted);  // nor does the accepted row when reserved again
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("out", 1)); }), "8 GiB storage quota exceeded");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("u", 1); }), "storage quota exceeded");
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("huge", UINT64_MAX)); }),
            "8 GiB storage quota exceeded");
  EXPECT_FALSE(store_.transfer_exists("out"));
  accepted.status = TransferStatus::cancelled;
  store_.save_transfer(accepted);
  store_.reserve(outgoing("out", kQuota));
}

TEST_F(QuotaTest, PendingLimitWithZeroByteReservations) {
  fill_uploads(20);
  fill_transfers(11, transfer("x", TransferStatus::paused), "paused");
  store_.reserve_upload("31st", 0);  // 31 before it
  EXPECT_EQ(error_of([&] { store_.reserve_upload("33rd", 0); }), "too many pending transfers");
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("t", 0)); }), "too many pending transfers");
  // Growing an existing upload does not count its own row.
  EXPECT_EQ(store_.reserve_upload_up_to("31st", 0, 5), 5u);
}

TEST_F(QuotaTest, HistoryLimit) {
  // Failed rows whose snapshot waits for a retry: nothing here may make room.
  fill_transfers(9'999, transfer("x", TransferStatus::failed, Direction::outgoing), "done");
  spool_files(9'999, "done", ".send");
  store_.reserve_upload("last", 0);  // 9,999 before it
  EXPECT_EQ(error_of([&] { store_.reserve_upload("over", 0); }), "transfer history limit reached");
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("new", 0)); }),
            "transfer history limit reached");
  // A stored transfer reserved again is not a new row.
  store_.release_all_uploads();
  store_.reserve(outgoing("done1", 0));
  // The upload's history test comes before any row is read.
  sql("UPDATE transfers SET value='x' WHERE id='done2'; INSERT INTO uploads VALUES ('a', 0);");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("b", 0); }), "transfer history limit reached");
}

// At the limit an upload's first reservation, or a new offer, deletes the
// oldest final transfer without a spool file; open transfers, a failed
// outgoing one whose snapshot waits for a retry and final ones whose spool
// file is still there stay. Each deleted one is remembered.
TEST_F(QuotaTest, AtTheHistoryLimitTheOldestFinishedTransferMakesRoom) {
  const std::vector<Transfer> first = {
      outgoing("failed", 10, TransferStatus::failed),
      outgoing("retry", 10, TransferStatus::failed),
      transfer("part-left", TransferStatus::completed),
      outgoing("send-left", 10, TransferStatus::cancelled),
      transfer("open", TransferStatus::paused),
      outgoing("completed", 10, TransferStatus::completed),
      transfer("rejected", TransferStatus::rejected),
      outgoing("cancelled", 10, TransferStatus::cancelled),
  };
  for (const auto& t : first) put(t);
  write_file(store_.spool() / "retry.send");
  write_file(store_.spool() / "part-left.part");
  write_file(store_.spool() / "send-left.send");
  fill_transfers(9'992, transfer("x", TransferStatus::failed), "bulk");
  spool_files(9'992, "bulk", ".part");

  EXPECT_EQ(store_.reserve_upload("u1", 0), 1);
  EXPECT_FALSE(store_.transfer_exists("failed"));
  const auto offered = store_.receive_offer(transfer("o1"), kQuota, false);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->removed, 1);
  EXPECT_FALSE(store_.transfer_exists("completed"));
  EXPECT_EQ(store_.reserve_upload("u2", 0), 1);
  EXPECT_FALSE(store_.transfer_exists("rejected"));
  EXPECT_EQ(store_.reserve_upload("u3", 0), 1);
  EXPECT_FALSE(store_.transfer_exists("cancelled"));

  EXPECT_EQ(error_of([&] { store_.reserve_upload("u4", 0); }), "transfer history limit reached");
  EXPECT_EQ(error_of([&] { store_.receive_offer(transfer("o2"), kQuota, false); }),
            "transfer history limit reached");
  for (const auto& kept : {"retry", "part-left", "send-left", "open"}) {
    EXPECT_TRUE(store_.transfer_exists(kept)) << kept;
  }
  // Growing a reservation adds no row.
  EXPECT_EQ(store_.reserve_upload_up_to("u1", 5, 5), 5u);
  std::filesystem::remove(store_.spool() / "part-left.part");
  EXPECT_EQ(store_.reserve_upload("u4", 0), 1);
  EXPECT_FALSE(store_.transfer_exists("part-left"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers") + count("SELECT COUNT(*) FROM uploads"),
            10'000);
  const auto remembered = store_.run([](store::Session& s) {
    std::vector<std::string> out;
    auto st = s.db().prepare(
        "SELECT id||' '||direction||' '||status||' '||offset_bytes FROM removed_transfers ORDER "
        "BY rowid");
    while (st.step()) out.emplace_back(st.text(0));
    return out;
  });
  EXPECT_THAT(remembered,
              ElementsAre("failed outgoing failed 0", "completed outgoing completed 0",
                          "rejected incoming rejected 0", "cancelled outgoing cancelled 0",
                          "part-left incoming completed 0"));
}

// A peer that floods the agent with offers that fail (never accepted) pays
// for them out of its own transfers: the user's completed transfers with
// another peer stay, however many chats that peer holds besides, and the
// user's next upload is taken. The rows removed are remembered up to
// kRemovedTransferLimit, the peer remembered most often forgetting first.
TEST_F(QuotaTest, AFloodOfFailedOffersMakesRoomOutOfItsOwnRows) {
  for (int i = 0; i < 5; ++i) {
    auto mine = outgoing("mine" + std::to_string(i), 10, TransferStatus::completed);
    mine.peer_id = kOtherPeer;
    put(mine);
  }
  fill_messages(20'000, message("x", "hi", MessageStatus::sent, Direction::incoming, kOtherPeer),
                "chat");
  sql("INSERT INTO removed_transfers VALUES ('gone-b','" + kOtherPeer +
      "','outgoing','cancelled',0)");
  fill_transfers(9'995, transfer("x", TransferStatus::failed), "flood");
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<9999) INSERT "
      "INTO removed_transfers SELECT 'old'||i, '" +
      kPeer + "', 'incoming', 'failed', 0 FROM n; COMMIT;");

  EXPECT_EQ(store_.reserve_upload("upload", 0), 1);
  EXPECT_FALSE(store_.transfer_exists("flood1"));
  const auto offered = store_.receive_offer(
      transfer("o1", TransferStatus::offered, Direction::incoming, 10, kOtherPeer), kQuota, false);
  ASSERT_TRUE(offered);
  EXPECT_FALSE(store_.transfer_exists("flood2"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(store_.transfer_exists("mine" + std::to_string(i)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_transfers"), 10'000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_transfers WHERE id IN ('gone-b','flood1',"
                  "'flood2')"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_transfers WHERE id IN ('old1','old2')"), 0);
}

// A published file counts while its transfer's row is there, and no longer
// once the row went to make room; the file itself stays.
TEST_F(QuotaTest, APublishedFileWhoseRowMadeRoomNoLongerCounts) {
  const auto published =
      transfer("published", TransferStatus::completed, Direction::incoming, kQuota);
  put(published);
  sparse_file(published_in(downloads_, published), kQuota);
  fill_transfers(9'998, transfer("x", TransferStatus::failed), "bulk");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("before", 1); }), "storage quota exceeded");

  fill_transfers(1, transfer("x", TransferStatus::failed), "more");
  EXPECT_EQ(store_.reserve_upload("after", kMiB), 1);
  EXPECT_FALSE(store_.transfer_exists("published"));
  EXPECT_TRUE(std::filesystem::exists(published_in(downloads_, published)));
  EXPECT_THAT(upload_sizes(), ElementsAre(static_cast<int64_t>(kMiB)));
}

TEST_F(QuotaTest, FinishUploadTurnsTheReservationIntoTheTransfer) {
  store_.reserve_upload("t", 10);
  auto eleven = outgoing("t", 11);
  EXPECT_EQ(error_of([&] { store_.finish_upload(eleven); }),
            "upload size does not match its reservation");
  EXPECT_EQ(error_of([&] { store_.finish_upload(outgoing("none", 0)); }),
            "upload size does not match its reservation");
  EXPECT_THAT(upload_sizes(), ElementsAre(10));
  EXPECT_TRUE(store_.transfers().empty());
  store_.finish_upload(outgoing("t", 10));
  EXPECT_TRUE(upload_sizes().empty());
  EXPECT_EQ(store_.transfer("t"), outgoing("t", 10));
}

TEST_F(QuotaTest, NegativeReservationSizesAreRefused) {
  sql("INSERT INTO uploads VALUES ('neg', -5)");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("u", 0); }), "invalid upload reservation");
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("t", 0)); }), "invalid upload reservation");
  sql("UPDATE uploads SET size=-1 WHERE id='neg'");
  auto t = outgoing("neg", UINT64_MAX);  // -1 read unsigned would match
  EXPECT_EQ(error_of([&] { store_.finish_upload(t); }),
            "upload size does not match its reservation");
}

TEST_F(QuotaTest, OverflowingUsedBytes) {
  fill_transfers(2, outgoing("x", uint64_t{1} << 63), "half");
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("t", 0)); }), "quota overflow");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("u", 0); }), "quota overflow");
}

TEST_F(QuotaTest, ReservedBytesOnDisk) {
  const auto spool = store_.spool();
  const protocol::Settings settings{downloads_.string(), kQuota};
  auto failed_out = [](std::string id) {
    return outgoing(std::move(id), 100, TransferStatus::failed);
  };
  auto completed_in = [](std::string id) {
    auto t = transfer(std::move(id), TransferStatus::completed, Direction::incoming, 100);
    t.name = "../a/b.txt";  // published under its safe name
    return t;
  };
  // Published while safe names kept U+202E: found under that name.
  auto earlier_in = [](std::string id) {
    auto t = transfer(std::move(id), TransferStatus::completed, Direction::incoming, 100);
    t.name = "\xE2\x80\xAEtxt.exe";
    return t;
  };
  sparse_file(downloads_ / protocol::earlier_published_name("old", earlier_in("old").name), 11);
  sparse_file(spool / "file.send", 7);
  std::filesystem::create_directory(spool / "dir.send");
  std::filesystem::create_symlink(spool / "file.send", spool / "link.send");
  sparse_file(published_in(downloads_, completed_in("file")), 9);
  std::filesystem::create_directory(published_in(downloads_, completed_in("dir")));

  struct Case {
    const char* what;
    Transfer transfer;
    std::optional<protocol::Settings> settings;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"outgoing open: declared", outgoing("file", 100), settings, 100},
      {"failed snapshot: its length", failed_out("file"), settings, 7},
      {"failed, snapshot gone", failed_out("gone"), settings, 0},
      {"failed, snapshot a folder", failed_out("dir"), settings, 100},
      {"failed, snapshot a link", failed_out("link"), settings, 100},
      {"published: its length", completed_in("file"), settings, 9},
      {"published file deleted", completed_in("gone"), settings, 0},
      {"published by an earlier release", earlier_in("old"), settings, 11},
      {"published by an earlier release, deleted", earlier_in("gone"), settings, 0},
      {"published path a folder", completed_in("dir"), settings, 100},
      {"no settings: declared", completed_in("gone"), std::nullopt, 100},
      {"incoming transferring: declared",
       transfer("x", TransferStatus::transferring, Direction::incoming, 100), settings, 100},
      {"download folder is a file", completed_in("file"),
       protocol::Settings{(spool / "file.send").string(), 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store_.reserved_bytes(c.transfer, c.settings), c.bytes);
  }

  try {
    store_.reserved_bytes(failed_out(std::string(300, 'x')), settings);
    ADD_FAILURE() << "no error";
  } catch (const tavorin::Error& e) {
    EXPECT_THAT(e.chain(), ElementsAre("cannot reconcile transfer storage",
                                       "File name too long (os error 36)"));
  }

  // A stored folder holding U+0000 names no file; cut at the nul, the path
  // would name another one (here the 7-byte snapshot) and measure it.
  const protocol::Settings nul_folder{(spool / "file.send").string() + '\0' + "x", 1};
  try {
    store_.reserved_bytes(completed_in("file"), nul_folder);
    ADD_FAILURE() << "no error";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.message(), "cannot reconcile transfer storage");
  }
}

TEST_F(QuotaTest, QuotaReadsTheStoredDownloadFolder) {
  auto published = transfer("p", TransferStatus::completed, Direction::incoming, 10);
  fill_transfers(1, published, "p");
  sparse_file(published_in(downloads_, transfer("p1", TransferStatus::completed)), kQuota);
  EXPECT_EQ(error_of([&] { store_.reserve(outgoing("t", 1)); }), "8 GiB storage quota exceeded");
  EXPECT_EQ(error_of([&] { store_.reserve_upload("u", 1); }), "storage quota exceeded");
  // The stored settings row moves the folder; the old published file no longer counts.
  store_.put("settings", protocol::Settings{(dir_.path() / "elsewhere").string(), kQuota});
  store_.reserve(outgoing("t", 1));
  store_.reserve_upload("u", kQuota - 1);
  // A broken settings row fails the reservation with the reader's error.
  sql("UPDATE kv SET value='{' WHERE key='settings'");
  EXPECT_THAT(error_of([&] { store_.reserve_upload("v", 0); }), ::testing::HasSubstr("line 1"));
}

// An upload's later steps reuse the sums of its first step and re-read only
// the transfer rows written since: every write through the store (or plain
// SQL on its connection) counts at the next step, while a file the user
// removes during the upload still counts until the next upload begins.
TEST_F(QuotaTest, LaterUploadStepsSeeEveryWriteSinceTheFirst) {
  fill_transfers(9'000, transfer("old", TransferStatus::completed, Direction::incoming, 10), "old");
  auto big = transfer("big", TransferStatus::completed, Direction::incoming, 10);
  fill_transfers(1, big, "big");
  const auto big_file = published_in(downloads_, transfer("big1", TransferStatus::completed));
  sparse_file(big_file, kQuota - 4 * kMiB);

  store_.reserve_upload("u", 0);
  EXPECT_EQ(store_.reserve_upload_up_to("u", kMiB, 2 * kMiB), 2 * kMiB);
  // Removed by the user: this upload still counts it, the next one does not.
  std::filesystem::remove(big_file);
  EXPECT_EQ(error_of([&] { store_.reserve_upload_up_to("u", 5 * kMiB, 5 * kMiB); }),
            "storage quota exceeded");
  store_.release_upload("u");
  store_.reserve_upload("v", 0);
  EXPECT_EQ(store_.reserve_upload_up_to("v", 5 * kMiB, 5 * kMiB), 5 * kMiB);

  // A transfer reserved meanwhile counts at the next step, and so does its
  // end: a completed outgoing transfer holds nothing.
  auto sending = outgoing("sending", kQuota - 8 * kMiB);
  store_.reserve(sending);
  EXPECT_EQ(error_of([&] { store_.reserve_upload_up_to("v", 9 * kMiB, 9 * kMiB); }),
            "storage quota exceeded");
  sending.status = TransferStatus::completed;
  store_.save_transfer(sending);
  EXPECT_EQ(store_.reserve_upload_up_to("v", 9 * kMiB, 9 * kMiB), 9 * kMiB);

  // Rows written, rewritten and deleted by plain statements count as well.
  fill_transfers(32, transfer("open", TransferStatus::transferring, Direction::incoming, 1),
                 "open");
  EXPECT_EQ(error_of([&] { store_.reserve_upload_up_to("v", 10 * kMiB, 10 * kMiB); }),
            "too many pending transfers");
  sql("UPDATE transfers SET value=replace(value,'\"transferring\"','\"failed\"') WHERE id='open1'");
  EXPECT_EQ(store_.reserve_upload_up_to("v", 10 * kMiB, 10 * kMiB), 10 * kMiB);
  sql("UPDATE transfers SET value=replace(value,'\"failed\"','\"transferring\"') WHERE id='open1'");
  sql("DELETE FROM transfers WHERE id='open2'");
  EXPECT_EQ(store_.reserve_upload_up_to("v", 11 * kMiB, 11 * kMiB), 11 * kMiB);
  // Emptied in one statement, which SQLite reports row by row to no one.
  sql("DELETE FROM transfers");
  store_.reserve(outgoing("after", kQuota - 20 * kMiB));
  EXPECT_EQ(error_of([&] { store_.reserve_upload_up_to("v", 21 * kMiB, 21 * kMiB); }),
            "storage quota exceeded");
  EXPECT_EQ(store_.reserve_upload_up_to("v", 20 * kMiB, 20 * kMiB), 20 * kMiB);

  // A damaged row written since fails the step with the reader's error.
  sql("INSERT INTO transfers VALUES ('bad', '" + kPeer + "', '[')");
  EXPECT_THAT(error_of([&] { store_.reserve_upload_up_to("v", 21 * kMiB, 21 * kMiB); }),
              ::testing::HasSubstr("line 1"));
}

}  // namespace
}  // namespace store_test
