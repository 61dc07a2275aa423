// Received records, one table: what each does to the session, the store, the
// wire and the change notices.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.hpp"
#include "store/database.hpp"

namespace engine_test {
namespace {

using protocol::TransferFailureKind;

constexpr uint64_t kMiB = 1 << 20;

// One row of the table. The test seeds the store, starts the engine and sends `record`. It then
// compares how the session ended, the frames sent back before the next marker's ack, and the
// change notices. `check` runs last, after the engine has stopped.
struct RecordCase {
  std::string name;
  // Runs before start(), so it writes the store directly rather than through the engine; a row
  // that leaves it empty skips seeding.
  std::function<void(EngineFixture&)> seed;
  Frame record;
  std::string error;  // empty: the session goes on
  // Each frame the engine sent in answer, as describe() lines and in order; compared whether or
  // not the session ended.
  std::vector<std::string> replies;
  // Compared only when `error` is empty: exchange() takes off the marker's own notice only while
  // the engine still runs.
  int notices = 0;
  // Defaults to doing nothing, so rows without store expectations can leave it out.
  std::function<void(EngineFixture&)> check = [](EngineFixture&) {};
};

// Outgoing transfers default to 10 MiB and the paired peer; the size matters because with() writes
// a spool file of exactly that many bytes for them.
Transfer outgoing_transfer(int n, TransferStatus status, uint64_t size = 10 * kMiB,
                           const std::string& peer = kPeer) {
  return make_transfer(n, Direction::outgoing, status, size, peer);
}

// Incoming transfers default to 100 bytes, under the 1024-byte offer limit the cases go by (1025
// and 2000 are rejected).
Transfer incoming_transfer(int n, TransferStatus status, uint64_t size = 100) {
  return make_transfer(n, Direction::incoming, status, size);
}

// The fixed timestamp lets a repeated chat compare equal to stored_chat, which is built with the
// same value, so only a changed body makes a conflict.
Frame chat(const std::string& id, const std::string& body = "hello") {
  return Frame{Control{Control::Chat{id, body, 1'700'000'000'000}}};
}

// Built from the Transfer's own fields, so a re-offer matches its stored row except for what a
// case changes; `retry` sets the offer's retry flag.
Frame offer_of(const Transfer& t, bool retry = false) {
  return Frame{Control{Control::Offer{t.id, t.name, t.size, t.sha256, t.created_at, retry}}};
}

// A peer's transfer_state record about transfer `n`, as the receiving side reports it on the wire.
Frame report(int n, TransferStatus status, uint64_t offset) {
  return Frame{Control{Control::TransferState{transfer_id(n), status, offset}}};
}

// The exact line the engine's transfer_state must describe as, byte for byte. For example,
// state_line(1, "offered", 0) ends in "status":"offered","offset":0}.
std::string state_line(int n, const std::string& status, uint64_t offset) {
  return R"({"type":"transfer_state","id":")" + transfer_id(n) + R"(","status":")" + status +
         R"(","offset":)" + std::to_string(offset) + "}";
}

// Expected answer to a received chat; the id is echoed unchanged.
std::string ack_line(const std::string& id) {
  return R"({"type":"chat_ack","id":")" + id + R"("})";
}

// Expected Cancel line the engine sends for transfer `n`, as in the removed-transfer report cases.
std::string cancel_line(int n) {
  return R"({"type":"cancel","id":")" + transfer_id(n) + R"("})";
}

// What the store remembers of a transfer whose row went to make room.
std::function<void(EngineFixture&)> remembered(int n, Direction direction, std::string status,
                                               uint64_t offset, const std::string& peer = kPeer) {
  // The closure captures by value because it runs later as a seed. It inserts straight into
  // removed_transfers, so that table holds the id while no transfers row exists for it.
  return [=](EngineFixture& f) {
    f.state->store.run([&](store::Session& s) {
      // Columns in order: id, peer, direction as protocol text, status text, and the offset as a
      // signed 64-bit value.
      s.db()
          .prepare("INSERT INTO removed_transfers VALUES (?,?,?,?,?)")
          .bind(1, transfer_id(n))
          .bind(2, peer)
          .bind(3, protocol::to_string(direction))
          .bind(4, status)
          .bind(5, static_cast<int64_t>(offset))
          .run();
    });
  };
}

// Canonical lower-case hyphenated form; the upper-case, unhyphenated and braced variants below are
// the same id spelled otherwise and fail the id check.
const std::string kChatId = "20000000-0000-4000-8000-000000000001";

// Fills a table up to `n` rows of the peer in one transaction, ids flood1..floodN,
// each value the record's JSON with its id replaced: a flooding peer's history.
template <class Record>
std::function<void(EngineFixture&)> flood(std::string table, int n, Record record) {
  return [table, n, record](EngineFixture& f) {
    // The record's JSON must begin with its id key for the replace at position 0 to land there.
    // With kChatId, the first 46 characters become {"id":"@ID@".
    std::string json = protocol::to_json(record);
    const std::string key = "{\"id\":\"" + record.id + "\"";
    json.replace(0, key.size(), "{\"id\":\"@ID@\"");
    // A recursive CTE counts i from 1 to n and inserts one row per i: id 'flood'||i, peer kPeer,
    // and the JSON with @ID@ swapped for that id. BEGIN and COMMIT make all n rows one
    // transaction. The JSON is spliced between single quotes, so it must hold none.
    const std::string script =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(n) + ") INSERT INTO " + table + " SELECT 'flood'||i, '" + kPeer +
        "', replace('" + json + "','@ID@','flood'||i) FROM n; COMMIT;";
    // execute takes the whole multi-statement script at once, unlike prepare, which the single-row
    // helpers use.
    f.state->store.run([&](store::Session& s) { s.db().execute(script.c_str()); });
  };
}

// `from` is spliced after FROM, so a filter can follow the table name, as in rows(f, "messages
// WHERE id='flood1'").
int64_t rows(EngineFixture& f, const std::string& from) {
  return f.state->store.run([&](store::Session& s) {
    auto st = s.db().prepare("SELECT COUNT(*) FROM " + from);
    // COUNT(*) yields exactly one row, so one step reaches it.
    st.step();
    return st.int64(0);
  });
}

// Seeds one stored transfer (and its spool file when it has one).
std::function<void(EngineFixture&)> with(Transfer t, bool spool_file = true) {
  // Copies `t`, since the seed runs after cases() has returned.
  return [t, spool_file](EngineFixture& f) {
    f.put(t);
    // An outgoing transfer's snapshot must be whole, or the first flush fails it.
    const bool outgoing = t.direction == Direction::outgoing;
    // Incoming transfers get an empty spool file, outgoing ones t.size bytes of 'x'; for the
    // default outgoing transfer that is 10 MiB.
    if (spool_file) write_file(f.spool_file(t), std::string(outgoing ? t.size : 0, 'x'));
  };
}

std::function<void(EngineFixture&)> expect_status(int n, TransferStatus status,
                                                  bool spool_file_left) {
  // Checks the stored status and whether the spool file is still there; false covers both a file
  // the engine removed and one never written.
  return [n, status, spool_file_left](EngineFixture& f) {
    // Read after the fixture's stop(), so the engine no longer changes the row.
    const Transfer t = f.state->store.transfer(transfer_id(n));
    EXPECT_EQ(t.status, status);
    EXPECT_EQ(fs::exists(f.spool_file(t)), spool_file_left);
  };
}

// Builds the table afresh on each call; the transfers and messages named first are shared by
// several rows.
std::vector<RecordCase> cases() {
  const Transfer incoming_offer = incoming_transfer(1, TransferStatus::offered);
  Transfer failed_incoming = incoming_transfer(1, TransferStatus::failed);
  failed_incoming.error = "noncontiguous fragment";
  Transfer accepted = incoming_transfer(1, TransferStatus::transferring);
  // Stored as offered at 2000 bytes; its repeated offer now meets the 1024-byte limit and is
  // rejected.
  Transfer too_big = incoming_transfer(1, TransferStatus::offered, 2000);  // over 1024
  Transfer lost_source = outgoing_transfer(1, TransferStatus::failed);
  // Seeded without a spool file for the receipt case, which expects this failure to be cleared.
  lost_source.failure_kind = TransferFailureKind::source_unavailable;
  // Equals what chat(kChatId) carries in id, body and timestamp, so a repeat of that chat matches
  // it.
  const Message stored_chat{
      kChatId, kPeer, Direction::incoming, "hello", 1'700'000'000'000, MessageStatus::sent};
  // Wraps a message in a seed closure that stores it through the store's own call.
  auto store_message = [](Message m) {
    return [m](EngineFixture& f) { f.state->store.insert_message(m); };
  };
  // Transfer 1 belonging to kOtherPeer, so records from kPeer about it are refused or ignored.
  Transfer other_peer = outgoing_transfer(1, TransferStatus::transferring, 100, kOtherPeer);
  // 16,384 bytes is the largest accepted body; a space at each end shows the body is stored as
  // sent, not trimmed.
  std::string spaced(16384, 'a');
  spaced.front() = ' ';
  spaced.back() = ' ';

  return {
      // Chats.
      {"new chat",
       {},
       chat(kChatId),
       "",
       {ack_line(kChatId)},
       1,
       [](EngineFixture& f) {
         // stored_message returns null when the store throws, so ASSERT_TRUE ends this check
         // before the dereference.
         auto m = f.stored_message(kChatId);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->direction, Direction::incoming);
         EXPECT_EQ(m->status, MessageStatus::sent);
       }},
      {"repeated chat", store_message(stored_chat), chat(kChatId), "", {ack_line(kChatId)}, 1},
      // A notice for the room made, one for the chat, and one for the room
      // that the harness's marker chat makes in its turn.
      {"chat at the message history limit",
       flood("messages", 100'000, stored_chat),
       chat(kChatId),
       "",
       {ack_line(kChatId)},
       3,
       [](EngineFixture& f) {
         EXPECT_TRUE(f.stored_message(kChatId));
         // The flood filled 100,000 rows; after one more chat the count is unchanged, so exactly
         // one row went to make room.
         EXPECT_EQ(rows(f, "messages"), 100'000);
         // The row removed is flood1, the first the flood inserted.
         EXPECT_EQ(rows(f, "messages WHERE id='flood1'"), 0);
         // What the user writes to another device is stored as well.
         EXPECT_EQ(f.state->store.insert_message(outgoing(1, MessageStatus::pending, kOtherPeer)),
                   1);
       }},
      {"chat id reused with another body",
       store_message(stored_chat),
       chat(kChatId, "other"),
       "conflicting message ID",
       {}},
      {"blank body", {}, chat(kChatId, "  \n\t\r\n "), "invalid message", {}},
      {"body of wide spaces only", {}, chat(kChatId, "\u3000\u00a0\u2028"), "invalid message", {}},
      {"body of 16,384 bytes with its spaces",
       {},
       chat(kChatId, spaced),
       "",
       {ack_line(kChatId)},
       1,
       [spaced](EngineFixture& f) { EXPECT_EQ(f.stored_message(kChatId)->body, spaced); }},
      {"body of 16,385 bytes", {}, chat(kChatId, std::string(16385, 'a')), "invalid message", {}},
      {"upper-case id", {}, chat("20000000-0000-4000-8000-00000000000A"), "noncanonical UUID", {}},
      {"id without hyphens", {}, chat("20000000000040008000000000000001"), "noncanonical UUID", {}},
      {"braced id", {}, chat("{" + kChatId + "}"), "noncanonical UUID", {}},
      {"id that is no UUID", {}, chat("x"), "invalid UUID length: found 1 characters", {}},
      // Acknowledgements.
      {"ack of a sending message",
       store_message(outgoing(1, MessageStatus::sending)),
       Frame{Control{Control::ChatAck{message_id(1)}}},
       "",
       {},
       1,
       [](EngineFixture& f) {
         // The ack moves a sending message to sent.
         EXPECT_EQ(f.stored_message(message_id(1))->status, MessageStatus::sent);
       }},
      {"ack of a failed message",
       store_message(outgoing(1, MessageStatus::failed)),
       Frame{Control{Control::ChatAck{message_id(1)}}},
       "",
       {},
       1,
       [](EngineFixture& f) {
         // A message already marked failed also becomes sent when its ack arrives.
         EXPECT_EQ(f.stored_message(message_id(1))->status, MessageStatus::sent);
       }},
      // Sent, and gone to make room at the history limit before the ack came.
      {"ack of a message no longer stored",
       {},
       Frame{Control{Control::ChatAck{message_id(1)}}},
       "",
       {},
       0},
      {"ack of an incoming message",
       store_message(stored_chat),
       Frame{Control{Control::ChatAck{kChatId}}},
       "unexpected message ACK",
       {}},
      {"ack of another peer's message",
       store_message(outgoing(1, MessageStatus::sending, kOtherPeer)),
       Frame{Control{Control::ChatAck{message_id(1)}}},
       "unexpected message ACK",
       {}},
      // Offers.
      {"new offer",
       {},
       offer_of(incoming_offer),
       "",
       {state_line(1, "offered", 0)},
       1,
       expect_status(1, TransferStatus::offered, false)},
      {"offer at the transfer history limit",
       flood("transfers", 10'000, incoming_transfer(2, TransferStatus::cancelled)),
       offer_of(incoming_offer),
       "",
       {state_line(1, "offered", 0)},
       2,
       [](EngineFixture& f) {
         // Same rule as for messages: the 10,000th row stays the last, and flood1 is the one
         // removed.
         EXPECT_EQ(rows(f, "transfers"), 10'000);
         EXPECT_EQ(rows(f, "transfers WHERE id='flood1'"), 0);
       }},
      // Rejected while its sender was away, then gone to make room: the
      // sender's re-offer hears the rejection, not a new offer.
      {"offer of a transfer removed after its rejection",
       [](EngineFixture& f) {
         // The rejected transfer 1 and 9,999 flood rows fill the table to 10,000. The store's own
         // receive_offer of transfer 3 must then make room, and the checks show transfer 1 was the
         // row removed.
         f.put(incoming_transfer(1, TransferStatus::rejected));
         flood("transfers", 9'999, incoming_transfer(2, TransferStatus::completed))(f);
         // The seed stops here if the store refused the offer, since the case would then test
         // nothing.
         ASSERT_TRUE(f.state->store.receive_offer(incoming_transfer(3, TransferStatus::offered),
                                                  1024, false));
       },
       offer_of(incoming_offer, true),
       "",
       {state_line(1, "rejected", 0)},
       0,
       [](EngineFixture& f) {
         // The re-offer does not bring transfer 1 back; the answer came from what the store
         // remembered of it.
         EXPECT_FALSE(f.state->store.transfer_exists(transfer_id(1)));
         // Still at the limit: the re-offer added no row.
         EXPECT_EQ(rows(f, "transfers"), 10'000);
       }},
      {"offer of a removed completed transfer",
       remembered(1, Direction::incoming, "completed", 100),
       offer_of(incoming_offer),
       "",
       {state_line(1, "completed", 100)},
       0},
      {"retried offer of a removed failed transfer",
       remembered(1, Direction::incoming, "failed", 0),
       offer_of(incoming_offer, true),
       "",
       {state_line(1, "offered", 0)},
       1,
       expect_status(1, TransferStatus::offered, false)},
      {"offer of another peer's removed transfer",
       remembered(1, Direction::incoming, "rejected", 0, kOtherPeer),
       offer_of(incoming_offer),
       "conflicting transfer ID",
       {}},
      {"offer over the size limit",
       {},
       offer_of(incoming_transfer(1, TransferStatus::offered, 1025)),
       "",
       {state_line(1, "rejected", 0)},
       0,
       [](EngineFixture& f) { EXPECT_FALSE(f.state->store.transfer_exists(transfer_id(1))); }},
      {"offer repeated after the accept",
       with(accepted),
       offer_of(incoming_offer),
       "",
       {state_line(1, "transferring", 0)},
       1,
       expect_status(1, TransferStatus::transferring, true)},
      {"retried offer of a failed transfer",
       with(failed_incoming),
       offer_of(incoming_offer, true),
       "",
       {state_line(1, "offered", 0)},
       1,
       expect_status(1, TransferStatus::offered, false)},
      {"offer of a failed transfer without retry",
       with(failed_incoming),
       offer_of(incoming_offer),
       "",
       {state_line(1, "failed", 0)},
       1,
       expect_status(1, TransferStatus::failed, true)},
      {"repeated offer over a lowered limit",
       with(too_big),
       offer_of(too_big),
       "",
       {state_line(1, "rejected", 0)},
       2,
       expect_status(1, TransferStatus::rejected, false)},
      {"offer name of 121 characters",
       {},
       [] {
         // One character over the name limit of 120.
         Transfer t = incoming_transfer(1, TransferStatus::offered);
         t.name = std::string(121, 'n');
         return offer_of(t);
       }(),
       "invalid file offer",
       {}},
      {"offer name of 120 two-byte characters",
       {},
       [] {
         Transfer t = incoming_transfer(1, TransferStatus::offered);
         t.name.clear();
         // 120 characters of two bytes each, 240 bytes in all, is accepted: the name limit counts
         // characters, not bytes.
         for (int i = 0; i < 120; ++i) t.name += "\u00e9";
         return offer_of(t);
       }(),
       "",
       {state_line(1, "offered", 0)},
       1},
      {"upper-case sha256",
       {},
       [] {
         Transfer t = incoming_transfer(1, TransferStatus::offered);
         // 64 hex digits, but upper-case; the offer is refused for the case alone.
         t.sha256 = std::string(64, 'C');
         return offer_of(t);
       }(),
       "invalid file offer",
       {}},
      {"offer id reused with another size",
       with(accepted),
       offer_of(incoming_transfer(1, TransferStatus::offered, 99)),
       "conflicting transfer ID",
       {}},
      {"upper-case offer id",
       {},
       [] {
         Transfer t = incoming_transfer(1, TransferStatus::offered);
         // Upper-case hex in the last group, the same rule as for chat ids.
         t.id = "00000000-0000-4000-8000-00000000000A";
         return offer_of(t);
       }(),
       "noncanonical UUID",
       {}},
      // Reports on outgoing transfers.
      {"report at the full size",
       with(outgoing_transfer(1, TransferStatus::awaiting_accept)),
       report(1, TransferStatus::paused, 10 * kMiB),
       "",
       {},
       1,
       [](EngineFixture& f) {
         // The peer reported paused at the full size, yet the stored transfer moved from
         // awaiting_accept to transferring, with its offset at 10 MiB.
         const Transfer t = f.state->store.transfer(transfer_id(1));
         EXPECT_EQ(t.status, TransferStatus::transferring);
         EXPECT_EQ(t.offset, 10 * kMiB);
       }},
      {"report at an offset off the chunk grid",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::transferring, 3'000'000),
       "invalid resume offset",
       {}},
      {"report beyond the size",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::transferring, 11 * kMiB),
       "unexpected transfer status",
       {}},
      {"report on an incoming transfer",
       with(accepted),
       report(1, TransferStatus::transferring, 0),
       "unexpected transfer status",
       {}},
      {"report on another peer's transfer",
       with(other_peer),
       report(1, TransferStatus::transferring, 0),
       "unexpected transfer status",
       {}},
      // The row may have gone to make room at the history limit while the
      // peer keeps its own and reports it on every flush.
      {"report on a transfer no longer stored",
       {},
       report(1, TransferStatus::completed, 10 * kMiB),
       "",
       {},
       0},
      // Cancelled while the receiver was away, then gone to make room: the
      // receiver, still waiting, hears the Cancel it missed.
      {"open report on a removed cancelled transfer",
       remembered(1, Direction::outgoing, "cancelled", 0),
       report(1, TransferStatus::transferring, kMiB),
       "",
       {cancel_line(1)},
       0},
      {"open report on a removed transfer whose source was lost",
       remembered(1, Direction::outgoing, "failed", 0),
       report(1, TransferStatus::awaiting_accept, 0),
       "",
       {cancel_line(1)},
       0},
      {"final report on a removed cancelled transfer",
       remembered(1, Direction::outgoing, "cancelled", 0),
       report(1, TransferStatus::cancelled, 0),
       "",
       {},
       0},
      {"open report on a removed completed transfer",
       remembered(1, Direction::outgoing, "completed", 0),
       report(1, TransferStatus::transferring, 0),
       "",
       {},
       0},
      {"open report on another peer's removed cancelled transfer",
       remembered(1, Direction::outgoing, "cancelled", 0, kOtherPeer),
       report(1, TransferStatus::transferring, 0),
       "",
       {},
       0},
      {"offered report",
       with(outgoing_transfer(1, TransferStatus::offered)),
       report(1, TransferStatus::offered, 0),
       "",
       {},
       1,
       expect_status(1, TransferStatus::offered, true)},
      {"completion receipt",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::completed, 10 * kMiB),
       "",
       {},
       1,
       expect_status(1, TransferStatus::completed, false)},
      {"completion receipt short of the size",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::completed, 9 * kMiB),
       "incomplete completion receipt",
       {}},
      {"completion receipt after the snapshot was lost",
       with(lost_source, false),
       report(1, TransferStatus::completed, 10 * kMiB),
       "",
       {},
       1,
       [](EngineFixture& f) {
         // The receipt settles a transfer that had failed on its lost source.
         const Transfer t = f.state->store.transfer(transfer_id(1));
         EXPECT_EQ(t.status, TransferStatus::completed);
         // Both the failure kind and the error text are cleared along with the status change.
         EXPECT_FALSE(t.failure_kind);
         EXPECT_FALSE(t.error);
       }},
      {"rejected report",
       with(outgoing_transfer(1, TransferStatus::offered)),
       report(1, TransferStatus::rejected, 0),
       "",
       {},
       1,
       expect_status(1, TransferStatus::rejected, false)},
      {"cancelled report",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::cancelled, kMiB),
       "",
       {},
       1,
       expect_status(1, TransferStatus::cancelled, false)},
      {"failed report keeps the snapshot",
       with(outgoing_transfer(1, TransferStatus::transferring)),
       report(1, TransferStatus::failed, 0),
       "",
       {},
       1,
       expect_status(1, TransferStatus::failed, true)},
      {"stale failed report on a retried transfer",
       with(outgoing_transfer(1, TransferStatus::awaiting_accept)),
       report(1, TransferStatus::failed, 0),
       "",
       {},
       1,
       expect_status(1, TransferStatus::awaiting_accept, true)},
      {"report on a completed transfer",
       with(outgoing_transfer(1, TransferStatus::completed), false),
       report(1, TransferStatus::transferring, 0),
       "",
       {},
       0,
       expect_status(1, TransferStatus::completed, false)},
      {"completion receipt on a cancelled transfer",
       with(outgoing_transfer(1, TransferStatus::cancelled), false),
       report(1, TransferStatus::completed, 10 * kMiB),
       "",
       {},
       0,
       expect_status(1, TransferStatus::cancelled, false)},
      {"completion receipt on a plainly failed transfer",
       with(outgoing_transfer(1, TransferStatus::failed)),
       report(1, TransferStatus::completed, 10 * kMiB),
       "",
       {},
       0,
       expect_status(1, TransferStatus::failed, true)},
      {"failed report on a rejected transfer",
       with(outgoing_transfer(1, TransferStatus::rejected), false),
       report(1, TransferStatus::failed, 0),
       "",
       {},
       0,
       expect_status(1, TransferStatus::rejected, false)},
      // Cancels.
      {"cancel of an unknown transfer",
       {},
       Frame{Control{Control::Cancel{transfer_id(1)}}},
       "",
       {},
       0},
      {"cancel of an accepted incoming transfer",
       with(accepted),
       Frame{Control{Control::Cancel{transfer_id(1)}}},
       "",
       {},
       1,
       expect_status(1, TransferStatus::cancelled, false)},
      {"cancel of an outgoing transfer",
       with(outgoing_transfer(1, TransferStatus::offered)),
       Frame{Control{Control::Cancel{transfer_id(1)}}},
       "",
       {},
       1,
       expect_status(1, TransferStatus::cancelled, false)},
      {"cancel of a completed transfer",
       with(incoming_transfer(1, TransferStatus::completed), false),
       Frame{Control{Control::Cancel{transfer_id(1)}}},
       "",
       {},
       0,
       expect_status(1, TransferStatus::completed, false)},
      {"cancel of another peer's transfer",
       with(other_peer),
       Frame{Control{Control::Cancel{transfer_id(1)}}},
       "wrong cancellation peer",
       {}},
      {"cancel with an upper-case id",
       {},
       Frame{Control{Control::Cancel{"20000000-0000-4000-8000-00000000000A"}}},
       "noncanonical UUID",
       {}},
      // Others.
      {"ping", {}, Frame{Control{Control::Ping{}}}, "", {}, 0},
      {"hello after ready",
       {},
       Frame{Control{Control::Hello{{kPeer, "Peer", "linux"}}}},
       "invalid application frame",
       {}},
      {"ready after ready",
       {},
       Frame{Control{Control::Ready{kToken}}},
       "invalid application frame",
       {}},
      {"deny after ready", {}, Frame{Control{Control::Deny{}}}, "invalid application frame", {}},
  };
}

TEST(EngineRecords, EachRecordAsTheTableSays) {
  // Every seam set below stays in place for the whole loop; the guard resets them all when the
  // test returns.
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };  // the flush first
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A tick of 10 s and silence of 60 s keep the heartbeat and silence timeout out of a case's
    // few seconds.
    EngineFixture f(fast_timing(10s, 60s));
    if (c.seed) c.seed(f);
    f.start();
    // Waits for the first flush through a marker, sends the record, then gathers frames until a
    // second marker's ack.
    const auto answer = f.exchange(c.record);
    // A case that expects the session to go on needs no wait: the marker's ack came after the
    // record was handled. An expected error gets up to 3 s.
    EXPECT_EQ(f.ended(c.error.empty() ? 0ms : 3000ms), c.error.empty() ? "running" : c.error);
    EXPECT_EQ(answer.frames, c.replies);
    // Notices are counted only while the session runs, because exchange() only then takes off the
    // marker's own.
    if (c.error.empty()) {
      EXPECT_EQ(answer.notices, c.notices);
    }
    // Stops the engine before `check` reads the store, so no flush changes rows in between.
    f.stop();
    c.check(f);
  }
}

// A peer that offers and cancels without end makes the session remember each
// cleaned transfer only up to the store's transfer limit: past it the oldest
// are forgotten, and a repeated Cancel then looks for their spool file again.
TEST(EngineRecords, CancelsRememberedUpToTheTransferLimit) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  // The real limit is the store's 10,000 transfers; the rule is the same at 200.
  network::engine_seams().cleaned_limit = 200;
  // Long timings keep the heartbeat out of the test's run.
  EngineFixture f(fast_timing(600s, 600s));
  constexpr int kCancelled = 201;  // one past the limit
  std::vector<Transfer> rows;
  for (int n = 1; n <= kCancelled; ++n)
    rows.push_back(incoming_transfer(n, TransferStatus::cancelled));
  // Plain inserts in one transaction, without the store's limit checks.
  insert_rows(f.state->store, {}, rows);
  f.start();
  // Sends the Cancels of `from`..`to` back to back, then waits until the engine
  // has handled them: records are handled in order, so until the marker's ack.
  auto cancel = [&](int from, int to) {
    // All Cancels go out from one task back to back, with nothing read in between.
    f.runtime.run(task([&]() -> asio::awaitable<void> {
      for (int n = from; n <= to; ++n) {
        // Named: a temporary inside co_await is destroyed twice by this compiler.
        const Frame record{Control{Control::Cancel{transfer_id(n)}}};
        co_await f.peer_end->send(record);
      }
    }));
    // The marker is sent after the Cancels; its ack can only come once they are all handled.
    const std::string marker = f.marker();
    // next_control skips data frames. The loop gives up when nothing arrives within 30 s or the
    // connection ends.
    for (auto record = f.next_control(30s); record; record = f.next_control(30s)) {
      const auto* ack = std::get_if<Control::ChatAck>(&*record);
      // Other control records, such as state reports from flushes, are passed over.
      if (ack && ack->id == marker) return;
    }
    ADD_FAILURE() << "no acknowledgement of the marker";
  };

  // The first Cancel of transfer 1 cleans it, and the session remembers it as cleaned.
  cancel(1, 1);
  // A file put back after the cleaning shows whether a later Cancel looks for it again.
  write_file(f.spool_file(rows[0]), "left behind");
  cancel(1, 1);
  EXPECT_TRUE(fs::exists(f.spool_file(rows[0]))) << "a repeat within the session costs nothing";

  // Transfers 2 to 201 are 200 more cleanings, which push transfer 1 out of what the session
  // remembers.
  cancel(2, kCancelled);
  cancel(1, 1);
  EXPECT_FALSE(fs::exists(f.spool_file(rows[0]))) << "forgotten past the limit";
  // Forgetting is not an error: the session still runs after all 203 Cancels.
  EXPECT_EQ(f.ended(0ms), "running");
}

// The peer sends a Cancel once per session. One whose transfer the store
// cannot read when it comes (for another reason than a missing row) is not
// dropped: the next flush reads it again and cancels. Past the bound of such
// Cancels held, or when the read fails again at the flush, the session ends,
// and the next one hears them again.
TEST(EngineRecords, ACancelTheStoreCouldNotReadIsHandledAtTheNextFlush) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  // With the limit at 2, the second block's third unreadable Cancel is one past the bound.
  network::engine_seams().cleaned_limit = 2;
  // Overwrites the stored JSON directly. "damaged" does not parse, so the row exists but the store
  // cannot read the transfer.
  const auto set_value = [](EngineFixture& f, const Transfer& t, const std::string& value) {
    f.state->store.run([&](store::Session& s) {
      s.db().prepare("UPDATE transfers SET value=? WHERE id=?").bind(1, value).bind(2, t.id).run();
    });
  };
  // Up to 300 rounds: wake the outbox so the engine flushes, drain what it sent with 10 ms waits,
  // then read the stored status.
  const auto cancelled = [](EngineFixture& f, const Transfer& t) {
    for (int i = 0; i < 300; ++i) {
      f.state->outbox.notify_all();
      while (f.next(10ms)) {
      }
      if (f.stored(t).status == TransferStatus::cancelled) return true;
    }
    return false;
  };

  {
    EngineFixture f(fast_timing(600s, 600s));
    const Transfer t = incoming_transfer(1, TransferStatus::transferring);
    f.put(t);
    // A partial spool file, so the test can see the cancel remove it.
    write_file(f.spool_file(t), "partial");
    f.start();
    // Damage is applied only after the first flush has already read the row.
    f.until_ack(f.marker());  // the first flush
    set_value(f, t, "damaged");
    // The unreadable Cancel gets no answer and does not end the session: it is held.
    const auto answer = f.exchange(Frame{Control{Control::Cancel{t.id}}});
    EXPECT_TRUE(answer.frames.empty());
    EXPECT_EQ(f.ended(0ms), "running");
    // Restores readable JSON, so the next flush can read the transfer and cancel it.
    set_value(f, t, protocol::to_json(t));
    EXPECT_TRUE(cancelled(f, t));
    // The file goes after the record is saved.
    for (int i = 0; i < 300 && fs::exists(f.spool_file(t)); ++i) std::this_thread::sleep_for(10ms);
    // After up to 300 waits of 10 ms the spool file must be gone.
    EXPECT_FALSE(fs::exists(f.spool_file(t)));
    EXPECT_EQ(f.ended(0ms), "running");
  }
  {
    EngineFixture f(fast_timing(600s, 600s));
    std::vector<Transfer> rows;
    for (int n = 1; n <= 3; ++n) rows.push_back(incoming_transfer(n, TransferStatus::transferring));
    // Three transferring rows, each with no spool file.
    insert_rows(f.state->store, {}, rows);
    f.start();
    f.until_ack(f.marker());
    for (const auto& t : rows) set_value(f, t, "damaged");
    // Two held Cancels reach the bound of 2 without ending the session.
    for (int n = 1; n <= 2; ++n) f.exchange(Frame{Control{Control::Cancel{transfer_id(n)}}});
    EXPECT_EQ(f.ended(0ms), "running");
    // Sent without exchange(), which would wait for a marker ack that an ending session may never
    // send.
    f.send(Frame{Control{Control::Cancel{transfer_id(3)}}});
    // The third held Cancel ends the session within 10 s.
    EXPECT_NE(f.ended(10'000ms), "running") << "one more than the bound";
  }
  {
    // Only an id in the agent's own form is ever kept: a row stored under any
    // other text must not make the session hold its 64 KiB for the next flush.
    EngineFixture f(fast_timing(600s, 600s));
    f.start();
    f.until_ack(f.marker());
    const std::string id(65'000, 'a');  // near the largest record
    // Stored directly under an id of 65,000 'a' characters, with the unreadable value "damaged".
    f.state->store.run([&](store::Session& s) {
      s.db()
          .prepare("INSERT INTO transfers VALUES (?,?,?)")
          .bind(1, id)
          .bind(2, kPeer)
          .bind(3, "damaged")
          .run();
    });
    f.send(Frame{Control{Control::Cancel{id}}});
    // The id fails the length check before any read is tried, so the session ends with that error
    // instead of holding the Cancel.
    EXPECT_EQ(f.ended(10'000ms), "invalid UUID length: found 65000 characters");
  }
}

}  // namespace
}  // namespace engine_test
