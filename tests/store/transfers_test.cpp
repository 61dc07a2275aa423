// Transfer rows and how an offer from a peer is recorded.
#include <gmock/gmock.h>

#include "fixture.hpp"

namespace store_test {
namespace {

constexpr uint64_t kMax = 1000;

Transfer offer(std::string id, uint64_t size = 10) {
  return transfer(std::move(id), TransferStatus::offered, Direction::incoming, size);
}

TEST_F(StoreTest, TransferReadsAndUpdates) {
  EXPECT_TRUE(store_.transfers().empty());
  EXPECT_EQ(error_of([&] { store_.transfer("t1"); }), "transfer not found");
  EXPECT_FALSE(store_.transfer_exists("t1"));
  store_.receive_offer(offer("t2"), kMax, false);
  store_.receive_offer(offer("t1"), kMax, false);
  EXPECT_TRUE(store_.transfer_exists("t1"));

  auto moving = store_.transfer("t2");
  moving.status = TransferStatus::transferring;
  moving.offset = 5;
  store_.save_transfer(moving);
  auto foreign = moving;
  foreign.peer_id = kOtherPeer;
  foreign.status = TransferStatus::cancelled;
  store_.save_transfer(foreign);  // not stored under that peer: no change, no error
  store_.save_transfer(offer("never-stored"));
  const auto all = store_.transfers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], moving);  // rowid order, updates keep their place
  EXPECT_EQ(all[1].id, "t1");
}

TEST_F(StoreTest, OfferOutcomes) {
  auto failed = offer("failed");
  failed.status = TransferStatus::failed;
  failed.offset = 4;
  failed.error = "destination collision";
  failed.failure_kind = protocol::TransferFailureKind::source_unavailable;
  store_.receive_offer(offer("failed"), kMax, false);
  store_.save_transfer(failed);
  store_.receive_offer(offer("open"), kMax, false);

  struct Case {
    const char* what;
    Transfer offer;
    uint64_t max;
    bool retry;
    std::string error;  // empty: succeeds
    std::optional<store::OfferOutcome> outcome;
  };
  auto repeat_other_time = offer("open");
  repeat_other_time.created_at = 1;
  auto other = [](auto change) {
    auto t = offer("open");
    change(t);
    return t;
  };
  auto reopened = failed;
  reopened.status = TransferStatus::offered;
  reopened.offset = 0;
  reopened.error.reset();
  const std::vector<Case> cases = {
      {"new id at the limit", offer("new", kMax), kMax, false, "",
       store::OfferOutcome{offer("new", kMax), false}},
      {"new id over the limit", offer("big", kMax + 1), kMax, false, "", std::nullopt},
      {"repeat, other time", repeat_other_time, kMax, true, "",
       store::OfferOutcome{offer("open"), false}},
      {"other digest", other([](Transfer& t) { t.sha256 = std::string(64, 'f'); }), kMax, false,
       "conflicting transfer ID", std::nullopt},
      {"other size", other([](Transfer& t) { t.size = 11; }), kMax, false,
       "conflicting transfer ID", std::nullopt},
      {"other name", other([](Transfer& t) { t.name = "x"; }), kMax, false,
       "conflicting transfer ID", std::nullopt},
      {"other peer", other([](Transfer& t) { t.peer_id = kOtherPeer; }), kMax, false,
       "conflicting transfer ID", std::nullopt},
      {"failed, no retry", offer("failed"), kMax, false, "", store::OfferOutcome{failed, false}},
      {"failed, retry, limit lowered", offer("failed"), 9, true, "",
       store::OfferOutcome{failed, false}},
      {"failed, retry", offer("failed"), kMax, true, "", store::OfferOutcome{reopened, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<store::OfferOutcome> got;
    EXPECT_EQ(error_of([&] { got = store_.receive_offer(c.offer, c.max, c.retry); }),
              c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(got, c.outcome);
  }
  EXPECT_FALSE(store_.transfer_exists("big"));
  EXPECT_EQ(store_.transfer("failed"), reopened);
  EXPECT_EQ(store_.transfer("open"), offer("open"));

  // The id of an outgoing transfer is never an offer's.
  auto outgoing = transfer("mine", TransferStatus::awaiting_accept, Direction::outgoing);
  store_.reserve(outgoing);
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("mine"), kMax, false); }),
            "conflicting transfer ID");
}

// An offer of an id whose row went to make room is answered from what is
// remembered of it: its final state, without a row, unless the peer retries a
// failed one, which is then stored anew.
TEST_F(StoreTest, OfferOfARemovedTransfer) {
  sql("INSERT INTO removed_transfers VALUES "
      "('rejected','" +
      kPeer +
      "','incoming','rejected',0),"
      "('completed','" +
      kPeer +
      "','incoming','completed',10),"
      "('cancelled','" +
      kPeer +
      "','incoming','cancelled',4),"
      "('failed','" +
      kPeer +
      "','incoming','failed',4),"
      "('theirs','" +
      kOtherPeer +
      "','incoming','completed',10),"
      "('mine','" +
      kPeer + "','outgoing','cancelled',0)");
  const auto ended = [](const char* id, TransferStatus status, uint64_t offset) {
    store::OfferOutcome out{offer(id), false};
    out.transfer.status = status;
    out.transfer.offset = offset;
    out.remembered = true;
    return out;
  };
  struct Case {
    const char* id;
    bool retry;
    std::string error;  // empty: succeeds
    std::optional<store::OfferOutcome> outcome;
    bool stored;
  } cases[] = {
      {"rejected", false, "", ended("rejected", TransferStatus::rejected, 0), false},
      {"rejected", true, "", ended("rejected", TransferStatus::rejected, 0), false},
      {"completed", false, "", ended("completed", TransferStatus::completed, 10), false},
      {"cancelled", false, "", ended("cancelled", TransferStatus::cancelled, 4), false},
      {"failed", false, "", ended("failed", TransferStatus::failed, 4), false},
      {"theirs", false, "conflicting transfer ID", std::nullopt, false},
      {"mine", false, "conflicting transfer ID", std::nullopt, false},
      {"failed", true, "", store::OfferOutcome{offer("failed"), true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.retry ? " retry" : ""));
    std::optional<store::OfferOutcome> got;
    EXPECT_EQ(error_of([&] { got = store_.receive_offer(offer(c.id), kMax, c.retry); }),
              c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(store_.transfer_exists(c.id), c.stored);
  }
  // Stored again, it is no longer remembered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM removed_transfers WHERE id='failed'"), 0);
  EXPECT_EQ(store_.transfer("failed"), offer("failed"));
}

TEST_F(StoreTest, OfferPendingLimit) {
  fill_uploads(10);
  fill_transfers(21, offer("x"), "open");
  fill_transfers(50, transfer("x", TransferStatus::completed), "done");
  store_.receive_offer(offer("31st"), kMax, false);  // 31 pending before it
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("33rd"), kMax, false); }),
            "too many pending transfers");
  // A reopened transfer is held to the pending limit too.
  auto failed = transfer("failed", TransferStatus::failed);
  fill_transfers(1, failed, "failed");
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("failed1"), kMax, true); }),
            "too many pending transfers");
  EXPECT_EQ(store_.transfer("failed1").status, TransferStatus::failed);
}

TEST_F(StoreTest, OfferHistoryLimit) {
  fill_uploads(1);
  // Failed rows whose partial file is still there: nothing here may make room.
  fill_transfers(9'998, transfer("x", TransferStatus::failed), "done");
  spool_files(9'998, "done", ".part");
  store_.receive_offer(offer("last"), kMax, false);  // 9,999 rows before it
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers"), 9'999);
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("over"), kMax, false); }),
            "transfer history limit reached");
  // A reopened failed transfer is not a new row.
  auto failed = store_.transfer("last");
  failed.status = TransferStatus::failed;
  store_.save_transfer(failed);
  auto outcome = store_.receive_offer(offer("last"), kMax, true);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->reopened);
}

// An offer reads its own row and the counts the limits use, never the other
// rows: one of them that no longer parses does not stand in the way, while its
// own row that does not parse fails it and nothing is written. A value that is
// not JSON at all counts as open against the pending limit.
TEST_F(StoreTest, AnOfferReadsOnlyItsOwnRow) {
  fill_uploads(30);
  sql("INSERT INTO transfers VALUES ('bad', '" + kPeer + "', '{}')");
  ASSERT_TRUE(store_.receive_offer(offer("new"), kMax, false));
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("bad"), kMax, false); }),
            "missing field `id` at line 1 column 2");
  sql("INSERT INTO transfers VALUES ('garbled', '" + kPeer + "', 'not json')");
  EXPECT_EQ(error_of([&] { store_.receive_offer(offer("next"), kMax, false); }),
            "too many pending transfers");
  EXPECT_FALSE(store_.transfer_exists("next"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfers"), 3);
}

}  // namespace
}  // namespace store_test
