#include "store/room.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "protocol/error.hpp"
#include "store/database.hpp"
#include "store/limits.hpp"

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

}  // namespace

int64_t make_room_for_message(Database& db) {
  const int64_t excess = db.rows(Database::Counted::messages) - (kMessageHistoryLimit - 1);
  if (excess <= 0) return 0;
  std::vector<int64_t> oldest;
  {
    auto st = db.prepare(kOldestFinishedMessages);
    st.bind(1, excess);
    while (st.step()) oldest.push_back(st.int64(0));
  }
  if (static_cast<int64_t>(oldest.size()) < excess) {
    throw tavorin::Error("message history limit reached");
  }
  for (const int64_t rowid : oldest) {
    db.prepare("DELETE FROM messages WHERE rowid=?").bind(1, rowid).run();
  }
  return excess;
}

int64_t make_room_for_transfer(Database& db, const std::filesystem::path& spool,
                               std::string_view upload_id) {
  auto uploads = db.prepare("SELECT COUNT(*) FROM uploads WHERE id != ?");
  uploads.bind(1, upload_id);
  const int64_t excess = db.rows(Database::Counted::transfers) + count(std::move(uploads)) -
                         (kTransferHistoryLimit - 1);
  if (excess <= 0) return 0;
  // Final rows keep a spool file only until its removal runs (or a restart's
  // recovery removes it), so the walk passes over few of them.
  std::vector<int64_t> oldest;
  {
    auto st = db.prepare(kOldestFinishedTransfers);
    while (static_cast<int64_t>(oldest.size()) < excess && st.step()) {
      if (!holds_spool_file(spool, st.text(1))) oldest.push_back(st.int64(0));
    }
  }
  for (const int64_t rowid : oldest) {
    db.prepare("DELETE FROM transfers WHERE rowid=?").bind(1, rowid).run();
  }
  return static_cast<int64_t>(oldest.size());
}

}  // namespace store
