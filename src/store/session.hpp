#pragma once
// The store's typed operations on the connection, as one job sees it. Every
// call here runs on the database worker thread; callers reach it through
// `Store` (synchronous face) or `AsyncStore` (asynchronous face), where each
// operation is one job.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace store {

class Database;
class Transaction;

// What is remembered of a transfer whose row was deleted to make room at the
// history limit (store/room.hpp): always a final status.
struct RemovedTransfer {
  std::string id;
  std::string peer_id;
  protocol::Direction direction = protocol::Direction::incoming;
  protocol::TransferStatus status = protocol::TransferStatus::completed;
  uint64_t offset = 0;
  bool operator==(const RemovedTransfer&) const = default;
};

// What `receive_offer` stored or found. An offer refused for its size (over
// the maximum file size, new id) is no outcome at all: std::nullopt.
struct OfferOutcome {
  protocol::Transfer transfer;
  // The stored transfer was a failed one, reopened by the peer's retry: the
  // caller removes its old partial file and forgets its progress.
  bool reopened = false;
  // The oldest finished transfers deleted to make room for a new row.
  int64_t removed = 0;
  // The id's row was deleted to make room and nothing was stored: `transfer`
  // is the offer with the final status and offset remembered of that row, the
  // answer the peer would have had from the row itself.
  bool remembered = false;
  bool operator==(const OfferOutcome&) const = default;
};

class Session {
 public:
  Session(Database& db, std::filesystem::path spool) : db_(db), spool_(std::move(spool)) {}

  Database& db() { return db_; }
  const std::filesystem::path& spool() const { return spool_; }

  // --- Key-value rows ---
  // The stored JSON text of `key`, or none.
  std::optional<std::string> get_json(std::string_view key);
  // Stores JSON text (produced by a record writer) under `key`.
  void put_json(std::string_view key, std::string_view json);
  template <class T>
  std::optional<T> get(std::string_view key) {
    auto text = get_json(key);
    if (!text) return std::nullopt;
    return protocol::from_json<T>(*text);
  }
  template <class T>
  void put(std::string_view key, const T& value) {
    put_json(key, protocol::to_json(value));
  }

  // --- Messages ---
  std::vector<protocol::Message> messages(std::string_view peer_id);
  std::vector<protocol::Message> all_messages();
  protocol::Message message(std::string_view id);
  // Returns how many of the oldest finished messages it deleted to make room
  // at the history limit (store/room.hpp); 0 for a repeat.
  int64_t insert_message(const protocol::Message& message);
  void save_message(const protocol::Message& message);
  // As save_message, without waiting for the disk: for a state whose loss in a
  // crash costs nothing (recovery undoes it anyway). The next synced commit of
  // the connection makes it durable with its own.
  void save_message_unsynced(const protocol::Message& message);
  // After a restart: unsent outgoing messages wait as "pending" again, or
  // become "failed" when they can never travel (too long for one record, or
  // dated outside the supported range).
  void recover_messages();

  // --- Transfers ---
  std::vector<protocol::Transfer> transfers();
  protocol::Transfer transfer(std::string_view id);
  bool transfer_exists(std::string_view id);
  void save_transfer(const protocol::Transfer& transfer);
  // A new id is stored as offered. A stored id, or one whose row was deleted
  // to make room and is still remembered, must be the same peer's incoming
  // transfer (else "conflicting transfer ID"); a stored one is returned as it
  // is, a remembered one with its final state (`remembered`). A failed one is
  // offered again when the peer retries within the maximum file size
  // (`reopened`); a remembered one is then stored anew, as a new id is.
  std::optional<OfferOutcome> receive_offer(const protocol::Transfer& offer, uint64_t max_file_size,
                                            bool retry);
  // What is remembered of the transfer `id` deleted to make room, if anything.
  std::optional<RemovedTransfer> removed_transfer(std::string_view id);

  // --- Quota and upload reservations ---
  void reserve(const protocol::Transfer& transfer);
  // An upload's first reservation makes room at the transfer history limit as
  // an insertion does; returns how many of the oldest finished transfers it
  // deleted. Growing a reservation never deletes: the upload's own row is
  // already counted.
  int64_t reserve_upload(std::string_view upload_id, uint64_t size);
  uint64_t reserve_upload_up_to(std::string_view upload_id, uint64_t minimum, uint64_t maximum);
  void release_upload(std::string_view upload_id);
  void finish_upload(const protocol::Transfer& transfer);
  // "DELETE FROM uploads": no reservation survives a restart.
  void release_all_uploads();

  // --- Trust ---
  std::optional<protocol::Trust> trust(std::string_view device_id);
  protocol::Trust trusted(std::string_view device_id);
  std::vector<protocol::Trust> trusts();
  void pin(const protocol::Device& device, std::string_view key);
  void save_trust(const protocol::Trust& trust);
  void revoke(std::string_view device_id);

 private:
  // The tables a whole-table list may read; no free text reaches the SQL.
  enum class Table { messages, transfers, trust };
  template <class T>
  std::vector<T> list(Table table);
  // Both reservations; makes room first, and counts it, only when `removed` is given.
  uint64_t reserve_upload_within(std::string_view upload_id, uint64_t minimum, uint64_t maximum,
                                 int64_t* removed);

  Database& db_;
  std::filesystem::path spool_;
};

// The bytes one transfer holds on disk or by promise (its declared size),
// given the stored settings. Reads file metadata without following links.
uint64_t reserved_bytes(const std::filesystem::path& spool, const protocol::Transfer& transfer,
                        const std::optional<protocol::Settings>& settings);

// The stored settings row, read inside the caller's open transaction.
std::optional<protocol::Settings> quota_settings(Transaction& transaction);

}  // namespace store
