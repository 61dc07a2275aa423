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

}  // namespace store
