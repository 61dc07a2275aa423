#pragma once
// Room for one more row at a history limit. An insertion that would take a
// table past its limit first deletes the oldest rows that are finished with, in
// its own transaction, so a refused insertion deletes nothing. The rows are
// found through the indexes of store/schema.hpp: the cost follows the rows
// deleted, not the rows stored.
//
// The rows stored are not counted at each insertion either: a COUNT(*) walks
// the whole table (about 2 ms at 100,000 messages, most of the cost of an
// insertion at the limit). The connection keeps the count of each table in
// memory beside its own writes (Database::rows): taken once, adjusted from the
// rows SQLite reports written, and taken afresh after anything that could
// make it wrong (a rollback, a failed statement, another connection's commit).
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace store {

class Database;

// The oldest finished rows, through the indexes of store/schema.hpp (the
// expression is theirs, character for character).
inline constexpr std::string_view kOldestFinishedMessages =
    "SELECT rowid FROM messages WHERE (CASE WHEN json_valid(value) THEN "
    "json_extract(value,'$.direction')='incoming' OR json_extract(value,'$.status') IN "
    "('sent','failed') END)=1 ORDER BY rowid LIMIT ?";
inline constexpr std::string_view kOldestFinishedTransfers =
    "SELECT rowid, id FROM transfers WHERE (CASE WHEN json_valid(value) THEN "
    "json_extract(value,'$.status') IN ('completed','rejected','cancelled') END)=1 ORDER BY "
    "rowid";

// Deletes the oldest finished messages (incoming, or outgoing and sent or
// failed; oldest by stored order) until one more row fits under the message
// history limit, and returns how many it deleted. Pending and sending messages
// are never deleted: when they are all that is stored, fails with "message
// history limit reached".
int64_t make_room_for_message(Database& db);

// Deletes the oldest transfers that are completed, rejected or cancelled and
// have no file in the spool (a partial file or a snapshot) until one more row
// fits under the transfer history limit, counted as transfer rows plus the
// upload reservations other than `upload_id` (empty: all of them). Returns how
// many it deleted, possibly fewer than needed: the caller's own limit test then
// refuses. Failed transfers stay: a retry can reopen them.
int64_t make_room_for_transfer(Database& db, const std::filesystem::path& spool,
                               std::string_view upload_id);

}  // namespace store
