/*
 * Reads and writes the transfers table for a Session and decides what an incoming offer becomes.
 * receive_offer() works in one transaction. A stored id must match the offer and is returned as it
 * is or reopened after a failure. An id removed to make room gets its remembered end or a reopen.
 * A new id is checked against the size limit. Whatever is to be written must then pass the history
 * and pending limits before one upsert stores it.
 */
#include "protocol/error.hpp"
#include "store/database.hpp"
#include "store/limits.hpp"
#include "store/room.hpp"
#include "store/schema.hpp"
#include "store/session.hpp"

namespace store {

using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

namespace {

// The open transfers of every peer and direction, read through the index that
// holds only them.
int64_t open_transfers(Database& db) {
  // INDEXED BY makes preparing fail when transfers_open is missing, instead of falling back to a
  // scan of every transfer.
  auto st = db.prepare(
      "SELECT COUNT(*) FROM transfers INDEXED BY transfers_open WHERE " TAVORIN_OPEN_TRANSFER);
  st.step();
  return st.int64(0);
}

}  // namespace

Transfer Session::transfer(std::string_view id) {
  auto st = db_.prepare("SELECT value FROM transfers WHERE id=?");
  st.bind(1, id);
  if (!st.step()) throw tavorin::Error("transfer not found");
  return protocol::from_json<Transfer>(st.text(0));
}

bool Session::transfer_exists(std::string_view id) {
  auto st = db_.prepare("SELECT EXISTS(SELECT 1 FROM transfers WHERE id=?)");
  st.bind(1, id);
  st.step();
  return st.int64(0) != 0;
}

void Session::save_transfer(const Transfer& transfer) {
  const std::string json = protocol::to_json(transfer);
  // Matches on both id and peer, so it never creates a row, and a transfer whose peer_id differs
  // from the stored row changes nothing.
  db_.prepare("UPDATE transfers SET value=? WHERE id=? AND peer=?")
      .bind(1, json)
      .bind(2, transfer.id)
      .bind(3, transfer.peer_id)
      .run();
}

std::optional<OfferOutcome> Session::receive_offer(const Transfer& offer, uint64_t max_file_size,
                                                   bool retry) {
  Transaction tx(db_);
  std::optional<Transfer> stored;
  {
    auto st = db_.prepare("SELECT value FROM transfers WHERE id=?");
    st.bind(1, offer.id);
    if (st.step()) stored = protocol::from_json<Transfer>(st.text(0));
  }

  OfferOutcome outcome;
  if (stored) {
    // The same id is a repeat only when direction, peer, name, size and hash all match. Any other
    // difference is an error, not a new offer.
    const bool repeat = stored->direction == Direction::incoming &&
                        stored->peer_id == offer.peer_id && stored->name == offer.name &&
                        stored->size == offer.size && stored->sha256 == offer.sha256;
    if (!repeat) throw tavorin::Error("conflicting transfer ID");
    // A stored failed 5 MB transfer, with retry set and a 10 MB limit, goes back to offered at
    // offset 0 with its error cleared. Otherwise the stored row is returned unchanged, before the
    // limit checks and without a write.
    const bool reopen =
        stored->size <= max_file_size && stored->status == TransferStatus::failed && retry;
    if (!reopen) return OfferOutcome{std::move(*stored), false};
    outcome.transfer = std::move(*stored);
    outcome.transfer.status = TransferStatus::offered;
    outcome.transfer.offset = 0;
    outcome.transfer.error.reset();
    outcome.reopened = true;
  } else if (const auto removed = store::removed_transfer(db_, offer.id)) {
    // The row went to make room before the peer learnt its end, e.g. an offer
    // rejected while its sender was away: the peer hears the same end again.
    if (removed->peer_id != offer.peer_id || removed->direction != Direction::incoming)
      throw tavorin::Error("conflicting transfer ID");
    // The offer's own fields are kept. Without a reopen, only the removed row's status and offset
    // are copied over, and nothing is written.
    outcome.transfer = offer;
    const bool reopen =
        offer.size <= max_file_size && removed->status == TransferStatus::failed && retry;
    if (!reopen) {
      outcome.transfer.status = removed->status;
      outcome.transfer.offset = removed->offset;
      outcome.remembered = true;
      return outcome;
    }
    outcome.reopened = true;
    outcome.removed = make_room_for_transfer(db_, spool_, "", offer.peer_id);
    forget_removed_transfer(db_, offer.id);
  } else {
    // A new offer over the size limit yields no outcome and no write.
    if (offer.size > max_file_size) return std::nullopt;
    outcome.transfer = offer;
    outcome.removed = make_room_for_transfer(db_, spool_, "", offer.peer_id);
  }

  // The limits read counts, never the rows: an offer costs the same at 10
  // stored transfers and at 10,000.
  const int64_t uploads = db_.rows(Database::Counted::uploads);
  // Only a new row counts against the history limit.
  if (!stored && db_.rows(Database::Counted::transfers) + uploads >= kTransferHistoryLimit) {
    // Reopening a stored row adds no row and skips this check. A reopened removed row does count,
    // since stored is empty there.
    throw tavorin::Error("transfer history limit reached");
  }
  // This check applies on every path that reaches here, reopened stored rows included. With 3
  // uploads and 7 open transfers, a pending limit of 10 refuses the offer.
  if (uploads + open_transfers(db_) >= kPendingLimit) {
    throw tavorin::Error("too many pending transfers");
  }

  const std::string json = protocol::to_json(outcome.transfer);
  // On a conflict only value is replaced. The peer column keeps the stored peer, which the repeat
  // check already made equal to the offer's.
  db_.prepare(
         "INSERT INTO transfers VALUES (?,?,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value")
      .bind(1, outcome.transfer.id)
      .bind(2, outcome.transfer.peer_id)
      .bind(3, json)
      .run();
  tx.commit();
  return outcome;
}

std::optional<RemovedTransfer> Session::removed_transfer(std::string_view id) {
  return store::removed_transfer(db_, id);
}

}  // namespace store
