#include "store/room.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "protocol/error.hpp"
#include "store/database.hpp"
#include "store/limits.hpp"
#include "store/schema.hpp"
#include "store/session.hpp"

namespace store {

namespace {

int64_t count(Statement st) {
  st.step();
  return st.int64(0);
}

// A file at either spool name: the id's partial file or its snapshot. Anything
// but a plain absence counts as one, so a doubt keeps the row.
bool holds_spool_file(const std::filesystem::path& spool, std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return true;
  for (const char* extension : {".part", ".send"}) {
    const auto path = spool / (std::string(id) + extension);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

// Calls `take(peer)` for each peer holding rows of `kind`, the one holding the
// most first, until it returns true (it has found all it needs). The row to
// come counts for `inserter`, and a tie goes against it. The peers are the
// devices ever paired, a handful: sorting them costs nothing.
template <class Take>
void largest_peers_first(Database& db, std::string_view kind, std::string_view inserter,
                         Take take) {
  auto peers = db.prepare(
      "SELECT peer FROM peer_counts WHERE kind=?1 ORDER BY rows+(peer=?2) DESC, peer=?2 DESC");
  peers.bind(1, kind).bind(2, inserter);
  while (peers.step()) {
    if (take(peers.text(0))) return;
  }
}

struct Removed {
  int64_t rowid = 0;
  std::string id;
  std::string peer;
  std::string direction;
  std::string status;
  int64_t offset = 0;
};

void remember(Database& db, const Removed& row) {
  forget_removed_transfer(db, row.id);
  db.prepare("INSERT INTO removed_transfers VALUES (?,?,?,?,?)")
      .bind(1, row.id)
      .bind(2, row.peer)
      .bind(3, row.direction)
      .bind(4, row.status)
      .bind(5, row.offset)
      .run();
  if (db.rows(Database::Counted::removed) <= kRemovedTransferLimit) return;
  std::string most;
  {
    auto st =
        db.prepare("SELECT peer FROM peer_counts WHERE kind='removed' ORDER BY rows DESC LIMIT 1");
    if (st.step()) most = st.text(0);
  }
  db.prepare(
        "DELETE FROM removed_transfers WHERE rowid=(SELECT MIN(rowid) FROM removed_transfers "
        "WHERE peer=?)")
      .bind(1, most)
      .run();
}

}  // namespace

int64_t make_room_for_message(Database& db, std::string_view inserter) {
  const int64_t excess = db.rows(Database::Counted::messages) - (kMessageHistoryLimit - 1);
  if (excess <= 0) return 0;
  std::vector<int64_t> oldest;
  largest_peers_first(db, "messages", inserter, [&](std::string_view peer) {
    auto st = db.prepare(
        "SELECT rowid FROM messages INDEXED BY messages_room WHERE peer=? "
        "AND " TAVORIN_FINISHED_MESSAGE "=1 ORDER BY rowid LIMIT ?");
    st.bind(1, peer).bind(2, excess - static_cast<int64_t>(oldest.size()));
    while (st.step()) oldest.push_back(st.int64(0));
    return static_cast<int64_t>(oldest.size()) == excess;
  });
  if (static_cast<int64_t>(oldest.size()) < excess) {
    throw tavorin::Error("message history limit reached");
  }
  for (const int64_t rowid : oldest) {
    db.prepare("DELETE FROM messages WHERE rowid=?").bind(1, rowid).run();
  }
  return excess;
}

int64_t make_room_for_transfer(Database& db, const std::filesystem::path& spool,
                               std::string_view upload_id, std::string_view inserter) {
  auto uploads = db.prepare("SELECT COUNT(*) FROM uploads WHERE id != ?");
  uploads.bind(1, upload_id);
  const int64_t excess = db.rows(Database::Counted::transfers) + count(std::move(uploads)) -
                         (kTransferHistoryLimit - 1);
  if (excess <= 0) return 0;
  // Final rows keep a spool file only until its removal runs (or a restart's
  // recovery removes it), failed outgoing ones until a retry or a cancel: the
  // walk passes over few of them.
  std::vector<Removed> oldest;
  largest_peers_first(db, "transfers", inserter, [&](std::string_view peer) {
    auto st = db.prepare(
        "SELECT rowid, id, COALESCE(json_extract(value,'$.direction'),''), "
        "json_extract(value,'$.status'), COALESCE(json_extract(value,'$.offset'),0) FROM "
        "transfers INDEXED BY transfers_room WHERE peer=? AND " TAVORIN_FINAL_TRANSFER
        "=1 ORDER BY rowid");
    st.bind(1, peer);
    while (static_cast<int64_t>(oldest.size()) < excess && st.step()) {
      if (holds_spool_file(spool, st.text(1))) continue;
      oldest.push_back(Removed{st.int64(0), std::string(st.text(1)), std::string(peer),
                               std::string(st.text(2)), std::string(st.text(3)), st.int64(4)});
    }
    return static_cast<int64_t>(oldest.size()) == excess;
  });
  for (const Removed& row : oldest) {
    db.prepare("DELETE FROM transfers WHERE rowid=?").bind(1, row.rowid).run();
    remember(db, row);
  }
  return static_cast<int64_t>(oldest.size());
}

std::optional<RemovedTransfer> removed_transfer(Database& db, std::string_view id) {
  auto st =
      db.prepare("SELECT peer, direction, status, offset_bytes FROM removed_transfers WHERE id=?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  const auto direction = protocol::direction_from(st.text(1));
  const auto status = protocol::transfer_status_from(st.text(2));
  // Written only from final rows; anything else was never a transfer here.
  if (!direction || !status || protocol::is_open(*status) || st.int64(3) < 0) return std::nullopt;
  return RemovedTransfer{std::string(id), std::string(st.text(0)), *direction, *status,
                         static_cast<uint64_t>(st.int64(3))};
}

void forget_removed_transfer(Database& db, std::string_view id) {
  db.prepare("DELETE FROM removed_transfers WHERE id=?").bind(1, id).run();
}

}  // namespace store
