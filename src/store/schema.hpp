#pragma once
// The schema, applied at every open; it only creates what is missing, and makes
// the per-peer row counts whole (below). There is no version: stored files of
// every release read the same, and what a later release adds, an earlier one
// leaves alone or keeps true by SQLite's own means (indexes, triggers).
//
// The two partial indexes hold the rows the outbox flush and start-up recovery
// read, so neither parses a full history to find the few rows it can send or
// change. They are indexes only: a file from an earlier release gains them at
// its next open, and an earlier release keeps them up to date on its own writes
// (SQLite maintains every index of a table). A value that is not JSON at all
// stays in both, so the reader meets it and fails as a full read would.
#include <string_view>

namespace store {

// Outgoing messages still to be sent ("pending" or "sending"). The query that
// reads this index must repeat the condition word for word, or SQLite will not
// use it.
#define TAVORIN_OPEN_MESSAGE                                                           \
  "CASE WHEN json_valid(value) THEN json_extract(value,'$.direction')='outgoing' AND " \
  "json_extract(value,'$.status') IN ('pending','sending') ELSE 1 END"

// Transfers that give the flush a record: all but the outgoing ones that ended
// with nothing left to tell the peer (completed, rejected, or failed other than
// by a lost source).
#define TAVORIN_FLUSHED_TRANSFER                                                            \
  "CASE WHEN json_valid(value) THEN NOT (json_extract(value,'$.direction')='outgoing' AND " \
  "(json_extract(value,'$.status') IN ('completed','rejected') OR "                         \
  "(json_extract(value,'$.status')='failed' AND "                                           \
  "json_extract(value,'$.failure_kind') IS NOT 'source_unavailable'))) ELSE 1 END"

inline constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, size INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS trust (id TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS messages_peer ON messages(peer);\n"
    "CREATE TABLE IF NOT EXISTS transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS transfers_peer ON transfers(peer);\n"
    "CREATE INDEX IF NOT EXISTS messages_open ON messages(peer) WHERE " TAVORIN_OPEN_MESSAGE
    ";\n"
    "CREATE INDEX IF NOT EXISTS transfers_flushed ON transfers(peer) "
    "WHERE " TAVORIN_FLUSHED_TRANSFER ";";

// What an insertion at a history limit may delete (store/room.hpp), and what
// it remembers of the transfers it deleted.
//
// The room indexes hold the rows that may go, by peer and then in stored
// order: finished messages (incoming, or sent or failed) and final transfers
// (completed, rejected, cancelled or failed). The key is 1 for such a row; a
// value that is not JSON gives NULL, so a damaged row is never taken for
// finished, and writing one still succeeds. Queries must repeat the expression
// as written here, or SQLite does not use the index. The index of an earlier
// release that held every peer's finished messages together is dropped (that
// release makes it again when it opens the file); its index of final
// transfers stays, for start-up recovery.
#define TAVORIN_FINISHED_MESSAGE                                                       \
  "(CASE WHEN json_valid(value) THEN json_extract(value,'$.direction')='incoming' OR " \
  "json_extract(value,'$.status') IN ('sent','failed') END)"
#define TAVORIN_FINAL_TRANSFER                                           \
  "(CASE WHEN json_valid(value) THEN json_extract(value,'$.status') IN " \
  "('completed','rejected','cancelled','failed') END)"

// Open transfers ("offered", "awaiting_accept", "transferring", "paused"). A
// value that is not JSON counts as open: a doubt weighs against the limit.
#define TAVORIN_OPEN_TRANSFER                                           \
  "CASE WHEN json_valid(value) THEN json_extract(value,'$.status') IN " \
  "('offered','awaiting_accept','transferring','paused') ELSE 1 END"

inline constexpr std::string_view kRoomIndexes =
    "CREATE INDEX IF NOT EXISTS messages_room ON messages(peer, " TAVORIN_FINISHED_MESSAGE
    ");\n"
    "CREATE INDEX IF NOT EXISTS transfers_room ON transfers(peer, " TAVORIN_FINAL_TRANSFER
    ");\n"
    "DROP INDEX IF EXISTS messages_finished;\n"
    // Start-up recovery reads the open transfers through this one
    // (store/recovery.cpp).
    "CREATE INDEX IF NOT EXISTS transfers_finished ON transfers((CASE WHEN json_valid(value) "
    "THEN json_extract(value,'$.status') IN ('completed','rejected','cancelled') END));\n"
    // The last transfers deleted to make room: enough to answer a peer that
    // offers or reports one of them again (store/room.hpp).
    "CREATE TABLE IF NOT EXISTS removed_transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, "
    "direction TEXT NOT NULL, status TEXT NOT NULL, offset_bytes INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS removed_transfers_peer ON removed_transfers(peer);\n"
    // An offer counts the open transfers for the pending limit through this
    // one: it holds only them, a few dozen at most, however long the history.
    "CREATE INDEX IF NOT EXISTS transfers_open ON transfers(peer) WHERE " TAVORIN_OPEN_TRANSFER ";";

// The rows each peer holds of each kind: its messages, its transfers, and its
// transfers remembered in removed_transfers ("messages", "transfers",
// "removed"). An insertion at a limit finds the peer holding the most of its
// own kind, and the remembered transfers the peer remembered most often,
// without counting the history. Triggers keep it: every connection that writes
// the file, an earlier release's included, keeps it true. Store::open makes it
// whole when any of its parts is missing (a file of an earlier release, or one
// whose triggers were dropped): everything is dropped and made again, and the
// counts taken afresh, in one transaction.
inline constexpr std::string_view kPeerCountsParts[] = {"peer_counts",
                                                        "peer_counts_rows",
                                                        "messages_count_in",
                                                        "messages_count_out",
                                                        "messages_count_move",
                                                        "transfers_count_in",
                                                        "transfers_count_out",
                                                        "transfers_count_move",
                                                        "removed_transfers_count_in",
                                                        "removed_transfers_count_out",
                                                        "removed_transfers_count_move"};

#define TAVORIN_PEER_COUNT_IN(kind)        \
  "INSERT INTO peer_counts VALUES ('" kind \
  "', new.peer, 1) ON CONFLICT(kind, peer) DO UPDATE SET rows=rows+1;"
#define TAVORIN_PEER_COUNT_OUT(kind)                               \
  "UPDATE peer_counts SET rows=rows-1 WHERE kind='" kind           \
  "' AND peer=old.peer; DELETE FROM peer_counts WHERE kind='" kind \
  "' AND peer=old.peer AND rows<=0;"
#define TAVORIN_PEER_COUNT_TRIGGERS(table, kind) \
  "CREATE TRIGGER " table "_count_in AFTER INSERT ON " table                     \
  " BEGIN " TAVORIN_PEER_COUNT_IN(kind) " END;\n"                                \
  "CREATE TRIGGER " table "_count_out AFTER DELETE ON " table                    \
  " BEGIN " TAVORIN_PEER_COUNT_OUT(kind) " END;\n"                               \
  "CREATE TRIGGER " table "_count_move AFTER UPDATE OF peer ON " table           \
  " WHEN new.peer IS NOT old.peer BEGIN " TAVORIN_PEER_COUNT_OUT(kind)           \
  " " TAVORIN_PEER_COUNT_IN(kind) " END;\n"

inline constexpr std::string_view kPeerCountsScript =
    "DROP TRIGGER IF EXISTS messages_count_in;\n"
    "DROP TRIGGER IF EXISTS messages_count_out;\n"
    "DROP TRIGGER IF EXISTS messages_count_move;\n"
    "DROP TRIGGER IF EXISTS transfers_count_in;\n"
    "DROP TRIGGER IF EXISTS transfers_count_out;\n"
    "DROP TRIGGER IF EXISTS transfers_count_move;\n"
    "DROP TRIGGER IF EXISTS removed_transfers_count_in;\n"
    "DROP TRIGGER IF EXISTS removed_transfers_count_out;\n"
    "DROP TRIGGER IF EXISTS removed_transfers_count_move;\n"
    "DROP TABLE IF EXISTS peer_counts;\n"
    "CREATE TABLE peer_counts (kind TEXT NOT NULL, peer TEXT NOT NULL, rows INTEGER NOT NULL, "
    "PRIMARY KEY (kind, peer));\n"
    "CREATE INDEX peer_counts_rows ON peer_counts(kind, rows);\n" TAVORIN_PEER_COUNT_TRIGGERS(
        "messages", "messages") TAVORIN_PEER_COUNT_TRIGGERS("transfers", "transfers")
        TAVORIN_PEER_COUNT_TRIGGERS("removed_transfers", "removed")
    "INSERT INTO peer_counts SELECT 'messages', peer, COUNT(*) FROM messages GROUP BY peer;\n"
    "INSERT INTO peer_counts SELECT 'transfers', peer, COUNT(*) FROM transfers GROUP BY peer;\n"
    "INSERT INTO peer_counts SELECT 'removed', peer, COUNT(*) FROM removed_transfers GROUP BY "
    "peer;";

// The counts of the release before, messages and transfers together, go at
// every open: nothing reads them, and their triggers would cost every write of
// the history. That release makes them again when it opens the file.
inline constexpr std::string_view kEarlierPeerRows =
    "DROP TRIGGER IF EXISTS messages_peer_in;\n"
    "DROP TRIGGER IF EXISTS messages_peer_out;\n"
    "DROP TRIGGER IF EXISTS messages_peer_move;\n"
    "DROP TRIGGER IF EXISTS transfers_peer_in;\n"
    "DROP TRIGGER IF EXISTS transfers_peer_out;\n"
    "DROP TRIGGER IF EXISTS transfers_peer_move;\n"
    "DROP TABLE IF EXISTS peer_rows;";

}  // namespace store
