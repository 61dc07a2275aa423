#pragma once
// The schema, applied at every open; it only creates what is missing. There is
// no version and no migration: stored files of every release read the same.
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

// Indexes of the rows an insertion at a history limit may delete (store/room.hpp),
// oldest first: finished messages (incoming, or sent or failed) and transfers
// that are completed, rejected or cancelled. Files written before they existed
// gain them at their next open; the rows stay as they were. The key is 1 for
// such a row; a value that is not JSON gives NULL, so a damaged row is never
// taken for finished, and writing one still succeeds. Queries must repeat the
// expression as written here, or SQLite does not use the index.
inline constexpr std::string_view kRoomIndexes =
    "CREATE INDEX IF NOT EXISTS messages_finished ON messages((CASE WHEN json_valid(value) THEN "
    "json_extract(value,'$.direction')='incoming' OR json_extract(value,'$.status') IN "
    "('sent','failed') END));\n"
    "CREATE INDEX IF NOT EXISTS transfers_finished ON transfers((CASE WHEN json_valid(value) THEN "
    "json_extract(value,'$.status') IN ('completed','rejected','cancelled') END));";

}  // namespace store
