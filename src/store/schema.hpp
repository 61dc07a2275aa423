#pragma once
// The schema, applied at every open; it only creates what is missing. There is
// no version and no migration: stored files of every release read the same.
#include <string_view>

namespace store {

inline constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS uploads (id TEXT PRIMARY KEY, size INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS trust (id TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS messages_peer ON messages(peer);\n"
    "CREATE TABLE IF NOT EXISTS transfers (id TEXT PRIMARY KEY, peer TEXT NOT NULL, value TEXT NOT "
    "NULL);\n"
    "CREATE INDEX IF NOT EXISTS transfers_peer ON transfers(peer);";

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
