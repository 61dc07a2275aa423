#pragma once
// Room for one more row at a history limit. An insertion that would take a
// table past its limit first deletes rows that are finished with, in its own
// transaction, so a refused insertion deletes nothing.
//
// Whose rows go: the peer holding the most rows of the kind being inserted,
// messages for a message and transfers for a transfer, gives first, its oldest
// first (by stored order); only when it has nothing left that may go does the
// next largest give. The row being inserted counts for its peer, and among
// peers holding as many the inserting one gives first. So a peer that floods the agent with one
// kind pays out of its own rows of that kind, and every other conversation keeps its rows of that
// kind until that peer holds no more of them than it; what it holds of the other kind does not
// matter. The counts per peer and kind are kept by the store's triggers (store/schema.hpp) and the
// rows found through the room indexes: the cost follows the rows deleted and the peers passed over,
// not the rows stored.
//
// The rows stored are not counted at each insertion either: a COUNT(*) walks
// the whole table (about 2 ms at 100,000 messages, most of the cost of an
// insertion at the limit). The connection keeps the count of each table in
// memory beside its own writes (Database::rows): taken once, adjusted from the
// rows SQLite reports written, and taken afresh after anything that could
// make it wrong (a rollback, a failed statement, another connection's commit).
//
// A deleted transfer is remembered (id, peer, direction, final status and
// offset) among the last kRemovedTransferLimit so deleted, so that a peer
// that had not yet learnt the final state still can: see removed_transfer.
// At that bound the peer remembered most often forgets its oldest first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace store {

class Database;
struct RemovedTransfer;

inline constexpr int64_t kRemovedTransferLimit = 10'000;

// Deletes finished messages (incoming, or outgoing and sent or failed) until
// one more row of `peer` fits under the message history limit, and returns how
// many it deleted. Pending and sending messages are never deleted: when they
// are all that is stored, fails with "message history limit reached".
int64_t make_room_for_message(Database& db, std::string_view peer);

// Deletes final transfers (completed, rejected, cancelled or failed) that have
// no file in the spool (a partial file or a snapshot: a failed outgoing
// transfer keeps its snapshot for a retry) until one more row fits under the
// transfer history limit, counted as transfer rows plus the upload
// reservations other than `upload_id` (empty: all of them), and remembers
// each. The row to come is `peer`'s (empty for an upload, whose peer the
// reservation does not know). Returns how many it deleted, possibly fewer
// than needed: the caller's own limit test then refuses.
int64_t make_room_for_transfer(Database& db, const std::filesystem::path& spool,
                               std::string_view upload_id, std::string_view peer);

// What is remembered of the transfer `id` deleted to make room, if anything.
std::optional<RemovedTransfer> removed_transfer(Database& db, std::string_view id);

// Forgets `id` (a transfer stored again under it).
void forget_removed_transfer(Database& db, std::string_view id);

}  // namespace store
