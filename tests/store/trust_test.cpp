// Pinning, the authorization test and revocation.
#include <gmock/gmock.h>

#include <limits>

#include "fixture.hpp"

namespace store_test {
namespace {

using protocol::Device;
using protocol::Trust;

// Two 64-character keys that differ in every character, so a row pinned with one can be told from
// a re-pin with the other.
const std::string kKey1(64, '1');
const std::string kKey2(64, '2');

// The epoch starts at 1 on the first pin and each later pin or revoke adds one: pin 1, revoke 2,
// pin 3. Revoking keeps the device and key and only sets the revoked flag, so trust() still
// returns the row while trusted() refuses it.
TEST_F(StoreTest, PinRevokePinCountsEpochs) {
  EXPECT_EQ(store_.trust(kPeer), std::nullopt);
  EXPECT_EQ(error_of([&] { store_.trusted(kPeer); }), "device is not paired");

  store_.pin(Device{kPeer, "laptop", "macos"}, kKey1);
  EXPECT_EQ(store_.trusted(kPeer), (Trust{Device{kPeer, "laptop", "macos"}, kKey1, 1, false}));

  store_.revoke(kPeer);
  EXPECT_EQ(store_.trust(kPeer), (Trust{Device{kPeer, "laptop", "macos"}, kKey1, 2, true}));
  EXPECT_EQ(error_of([&] { store_.trusted(kPeer); }), "device is revoked");

  store_.pin(Device{kPeer, "new name", "linux"}, kKey2);  // a new key is the caller's business
  EXPECT_EQ(store_.trusted(kPeer), (Trust{Device{kPeer, "new name", "linux"}, kKey2, 3, false}));

  store_.revoke(kPeer);
  store_.revoke(kPeer);
  // Revoking an already revoked device still advances the epoch, from 3 to 4 to 5, rather than
  // being a no-op.
  EXPECT_EQ(store_.trust(kPeer)->epoch, 5u);

  store_.pin(Device{kOtherPeer, "phone", "ios"}, kKey1);
  // kPeer's row has been rewritten five times here, yet it still lists ahead of kOtherPeer, pinned
  // last.
  const auto all = store_.trusts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].device.id, kPeer);  // first pinned first, however often rewritten
  EXPECT_EQ(all[1].device.id, kOtherPeer);
}

// The job runs on the worker's own session, inside a transaction this test opened and never
// commits.
TEST_F(StoreTest, RevokeOfAnUnknownDeviceStartsNoTransaction) {
  // Holding a write transaction would make a BEGIN fail with "cannot start a
  // transaction within a transaction"; the error shows none was started.
  EXPECT_EQ(store_.run([](store::Session& s) {
    store::Transaction tx(s.db());
    return error_of([&] { s.revoke(kPeer); });
  }),
            "device is not paired");
}

// The row is written directly at the largest epoch, so a pin or revoke would have to wrap it to 0.
// Both are refused with an error, and the saved row comes back unchanged.
TEST_F(StoreTest, EpochAtTheMaximumIsRefusedNotWrapped) {
  Trust top{Device{kPeer, "laptop", "macos"}, kKey1, std::numeric_limits<uint64_t>::max(), false};
  store_.save_trust(top);
  EXPECT_EQ(error_of([&] { store_.pin(top.device, kKey2); }), "trust epoch overflow");
  EXPECT_EQ(error_of([&] { store_.revoke(kPeer); }), "trust epoch overflow");
  EXPECT_EQ(store_.trust(kPeer), top);
}

// Revoke turns each outgoing message of kPeer that is not yet sent (pending, sending or failed)
// into failed. It cancels each open transfer of kPeer in either direction with "device revoked".
// Incoming and sent messages, closed transfers and kOtherPeer's rows keep their state.
TEST_F(StoreTest, RevokeSettlesThePeersMessagesAndTransfers) {
  store_.pin(Device{kPeer, "laptop", "macos"}, kKey1);
  for (auto status : {MessageStatus::pending, MessageStatus::sending, MessageStatus::failed,
                      MessageStatus::sent}) {
    // Each id carries its starting status after the first dash, e.g. "out-sending", so the checks
    // below can recover it after revoke.
    store_.insert_message(message("out-" + std::string(protocol::to_string(status)), "x", status));
    store_.insert_message(message("in-" + std::string(protocol::to_string(status)), "x", status,
                                  Direction::incoming));
  }
  store_.insert_message(
      message("other-peer", "x", MessageStatus::pending, Direction::outgoing, kOtherPeer));
  // Covers each status whose value lies from 0 up to failed, once per direction; ids look like
  // "transferring-incoming".
  for (int s = 0; s <= static_cast<int>(TransferStatus::failed); ++s) {
    const auto status = static_cast<TransferStatus>(s);
    for (auto direction : {Direction::incoming, Direction::outgoing}) {
      auto t = transfer(std::string(protocol::to_string(status)) + "-" +
                            std::string(protocol::to_string(direction)),
                        status, direction);
      // A prior error and offset 4 let the checks tell a cancelled row (error replaced, offset
      // kept) from an untouched one.
      t.error = "earlier";
      t.offset = 4;
      fill_transfers(1, t, t.id);
    }
  }
  fill_transfers(1,
                 transfer("o", TransferStatus::transferring, Direction::incoming, 10, kOtherPeer),
                 "other-peer");

  store_.revoke(kPeer);

  for (const auto& m : store_.all_messages()) {
    const bool settles =
        m.peer_id == kPeer && m.direction == Direction::outgoing && m.id != "out-sent";
    // The text after the first dash names the status before revoke: "in-pending" gives pending.
    // "other-peer" was inserted as pending.
    const auto before = m.id.starts_with("other")
                            ? MessageStatus::pending
                            : *protocol::message_status_from(m.id.substr(m.id.find('-') + 1));
    EXPECT_EQ(m.status, settles ? MessageStatus::failed : before) << m.id;
  }
  for (const auto& t : store_.transfers()) {
    const bool cancels =
        t.peer_id == kPeer &&
        protocol::is_open(*protocol::transfer_status_from(t.id.substr(0, t.id.find('-'))));
    SCOPED_TRACE(t.id);
    if (cancels) {
      EXPECT_EQ(t.status, TransferStatus::cancelled);
      EXPECT_EQ(t.error, "device revoked");
      EXPECT_EQ(t.offset, 4u);
    } else {
      EXPECT_NE(t.error, "device revoked");
    }
  }
}

// For each table, a row for kPeer whose value is 'oops' makes revoke fail with the parser's error.
// Nothing revoke did before that sticks: the epoch stays 1 and m1 stays pending. The bad row is
// deleted before the next table is tried, so each table is checked on its own.
TEST_F(StoreTest, RevokeIsAtomicWhenARowIsUnreadable) {
  store_.pin(Device{kPeer, "laptop", "macos"}, kKey1);
  store_.insert_message(message("m1", "x", MessageStatus::pending));
  for (const char* table : {"messages", "transfers"}) {
    SCOPED_TRACE(table);
    sql(std::string("INSERT INTO ") + table + " VALUES ('bad', '" + kPeer + "', 'oops')");
    EXPECT_THAT(error_of([&] { store_.revoke(kPeer); }), ::testing::HasSubstr("line 1"));
    EXPECT_EQ(store_.trusted(kPeer).epoch, 1u);
    EXPECT_EQ(store_.message("m1").status, MessageStatus::pending);
    sql(std::string("DELETE FROM ") + table + " WHERE id='bad'");
  }
}

}  // namespace
}  // namespace store_test
