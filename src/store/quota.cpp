#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "store/database.hpp"
#include "store/limits.hpp"
#include "store/room.hpp"
#include "store/rows.hpp"
#include "store/session.hpp"

namespace store {

using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

namespace {

bool holds_space(const Transfer& t) {
  if (t.direction == Direction::outgoing) {
    return protocol::is_open(t.status) || t.status == TransferStatus::failed;
  }
  return t.status == TransferStatus::transferring || t.status == TransferStatus::paused ||
         t.status == TransferStatus::completed;
}

// Checked u64 addition; nullopt on overflow.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

struct UploadTotals {
  int64_t count = 0;
  uint64_t bytes = 0;
};

UploadTotals upload_totals(Statement st) {
  st.step();
  const int64_t sum = st.int64(1);
  // Only this store writes the column, never below 0; a negative total can
  // only come from a damaged row and would hide real usage.
  if (sum < 0) throw tavorin::Error("invalid upload reservation");
  return {st.int64(0), static_cast<uint64_t>(sum)};
}

void add_used(uint64_t& used, uint64_t bytes) {
  auto sum = add(used, bytes);
  if (!sum) throw tavorin::Error("quota overflow");
  used = *sum;
}

}  // namespace

uint64_t reserved_bytes(const std::filesystem::path& spool, const Transfer& transfer,
                        const std::optional<protocol::Settings>& settings) {
  std::filesystem::path path;
  if (transfer.direction == Direction::outgoing) {
    if (transfer.status != TransferStatus::failed) return transfer.size;
    path = spool / (transfer.id + ".send");
  } else {
    if (!settings || transfer.status != TransferStatus::completed) return transfer.size;
    path = std::filesystem::path(settings->download_dir) /
           protocol::published_name(transfer.id, transfer.name);
  }
  // A stored text may hold U+0000; cut there, the path would name another file.
  if (path.native().find('\0') != std::string::npos) {
    throw tavorin::Error::io(EINVAL).context("cannot reconcile transfer storage");
  }
  // lstat gives type and length in one call and never follows a link the
  // user (or a peer's file name) may have put there.
  struct stat st {};
  const auto held = [&] {
    return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : transfer.size;
  };
  if (::lstat(path.c_str(), &st) == 0) return held();
  int error = errno;
  if (error == ENOENT && transfer.direction == Direction::incoming) {
    // A file received by an earlier release may still carry the name it gave.
    const auto earlier =
        path.parent_path() / protocol::earlier_published_name(transfer.id, transfer.name);
    if (earlier != path) {
      if (::lstat(earlier.c_str(), &st) == 0) return held();
      error = errno;
    }
  }
  // A download folder replaced by a regular file gives ENOTDIR: nothing can
  // be at that path either. Failing here would refuse every accept and upload
  // until someone repairs the folder by hand.
  if (error == ENOENT || error == ENOTDIR) return 0;
  throw tavorin::Error::io(error).context("cannot reconcile transfer storage");
}

std::optional<protocol::Settings> quota_settings(Transaction& transaction) {
  auto st = transaction.db().prepare("SELECT value FROM kv WHERE key='settings'");
  if (!st.step()) return std::nullopt;
  return protocol::from_json<protocol::Settings>(st.text(0));
}

void Session::reserve(const Transfer& transfer) {
  Transaction tx(db_);
  const auto settings = quota_settings(tx);
  const auto rows = fetch_values(db_.prepare("SELECT value FROM transfers"));
  const auto uploads =
      upload_totals(db_.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM uploads"));

  int64_t history = uploads.count;
  int64_t pending = uploads.count;
  uint64_t used = uploads.bytes;
  for (const auto& row : rows) {
    const auto other = protocol::from_json<Transfer>(row);
    // The transfer's own earlier row never counts against itself.
    if (other.id == transfer.id) continue;
    ++history;
    if (holds_space(other)) add_used(used, reserved_bytes(spool_, other, settings));
    if (protocol::is_open(other.status)) ++pending;
  }
  if (history >= kTransferHistoryLimit) throw tavorin::Error("transfer history limit reached");
  if (pending >= kPendingLimit) throw tavorin::Error("too many pending transfers");
  const auto total = add(used, transfer.size);
  if (!total || *total > kStorageQuota) throw tavorin::Error("8 GiB storage quota exceeded");

  const std::string json = protocol::to_json(transfer);
  db_.prepare(
         "INSERT INTO transfers VALUES (?,?,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value")
      .bind(1, transfer.id)
      .bind(2, transfer.peer_id)
      .bind(3, json)
      .run();
  tx.commit();
}

namespace {

// What one transfer row holds against the quota and the pending limit.
struct Held {
  uint64_t bytes = 0;
  bool open = false;
};

// The sums of every transfer row, kept between the steps of an upload, and the
// rows written since they were taken. The connection's row observer owns them,
// so they live as long as the connection and see every write on it.
struct TransferSums {
  bool valid = false;
  std::unordered_map<int64_t, Held> rows;  // by rowid
  uint64_t used = 0;
  int64_t open = 0;
  std::optional<std::string> download_dir;
  std::unordered_set<int64_t> written;

  void add(int64_t rowid, Held held) {
    add_used(used, held.bytes);
    if (held.open) ++open;
    rows.emplace(rowid, held);
  }
  void forget(int64_t rowid) {
    const auto old = rows.find(rowid);
    if (old == rows.end()) return;
    used -= old->second.bytes;
    if (old->second.open) --open;
    rows.erase(old);
  }
};

struct SumsObserver {
  std::shared_ptr<TransferSums> sums;
  void operator()(std::string_view table, int64_t rowid) const noexcept {
    if (table != "transfers" || !sums->valid) return;
    try {
      sums->written.insert(rowid);
    } catch (...) {
      // Without the row's number the sums cannot be brought up to date.
      sums->valid = false;
    }
  }
};

TransferSums& transfer_sums(Database& db) {
  if (auto* observer = db.row_observer().target<SumsObserver>()) return *observer->sums;
  SumsObserver observer{std::make_shared<TransferSums>()};
  TransferSums& sums = *observer.sums;
  db.observe_rows(std::move(observer));
  return sums;
}

Held held_by(const std::filesystem::path& spool, std::string_view value,
             const std::optional<protocol::Settings>& settings) {
  const auto t = protocol::from_json<Transfer>(value);
  return {holds_space(t) ? reserved_bytes(spool, t, settings) : 0, protocol::is_open(t.status)};
}

std::optional<std::string> download_dir(const std::optional<protocol::Settings>& settings) {
  if (!settings) return std::nullopt;
  return settings->download_dir;
}

// Sums every transfer row afresh, reading the metadata of the files they hold.
void count_transfers(Database& db, const std::filesystem::path& spool,
                     const std::optional<protocol::Settings>& settings, TransferSums& sums) {
  sums = TransferSums{};
  TransferSums fresh;
  fresh.download_dir = download_dir(settings);
  auto st = db.prepare("SELECT rowid, value FROM transfers");
  while (st.step()) fresh.add(st.int64(0), held_by(spool, st.text(1), settings));
  fresh.valid = true;
  sums = std::move(fresh);
}

// Brings the sums up to date by re-reading the rows written since; `rows` is
// the table's count, and sums over another number of rows start afresh.
void refresh_transfers(Database& db, const std::filesystem::path& spool,
                       const std::optional<protocol::Settings>& settings, int64_t rows,
                       TransferSums& sums) {
  if (!sums.valid || sums.download_dir != download_dir(settings)) {
    return count_transfers(db, spool, settings, sums);
  }
  try {
    for (const int64_t rowid : sums.written) {
      sums.forget(rowid);
      auto st = db.prepare("SELECT value FROM transfers WHERE rowid=?");
      st.bind(1, rowid);
      if (st.step()) sums.add(rowid, held_by(spool, st.text(0), settings));
    }
    sums.written.clear();
  } catch (...) {
    sums.valid = false;
    throw;
  }
  if (static_cast<int64_t>(sums.rows.size()) != rows) count_transfers(db, spool, settings, sums);
}

}  // namespace

uint64_t Session::reserve_upload_up_to(std::string_view upload_id, uint64_t minimum,
                                       uint64_t maximum) {
  return reserve_upload_within(upload_id, minimum, maximum, nullptr);
}

uint64_t Session::reserve_upload_within(std::string_view upload_id, uint64_t minimum,
                                        uint64_t maximum, int64_t* removed) {
  if (minimum > maximum || maximum > kStorageQuota) {
    throw tavorin::Error("invalid upload reservation");
  }
  Transaction tx(db_);
  if (removed != nullptr) *removed = make_room_for_transfer(db_, spool_, upload_id, "");
  const auto settings = quota_settings(tx);
  const int64_t rows = db_.rows(Database::Counted::transfers);
  bool first_step = true;
  {
    auto st = db_.prepare("SELECT EXISTS(SELECT 1 FROM uploads WHERE id=?)");
    st.bind(1, upload_id);
    st.step();
    first_step = st.int64(0) == 0;
  }
  auto others = db_.prepare("SELECT COUNT(*), COALESCE(SUM(size),0) FROM uploads WHERE id != ?");
  others.bind(1, upload_id);
  const auto uploads = upload_totals(std::move(others));

  if (rows + uploads.count >= kTransferHistoryLimit) {
    throw tavorin::Error("transfer history limit reached");
  }
  // The first step sums every row; the later ones re-read what was written
  // since, so a file removed meanwhile by the user still counts (more, never
  // less than a fresh sum of the store's rows).
  TransferSums& sums = transfer_sums(db_);
  if (first_step) {
    count_transfers(db_, spool_, settings, sums);
  } else {
    refresh_transfers(db_, spool_, settings, rows, sums);
  }
  const int64_t pending = uploads.count + sums.open;
  uint64_t used = uploads.bytes;
  add_used(used, sums.used);
  if (pending >= kPendingLimit) throw tavorin::Error("too many pending transfers");
  const auto with_minimum = add(used, minimum);
  if (!with_minimum || *with_minimum > kStorageQuota) {
    throw tavorin::Error("storage quota exceeded");
  }
  // All or the minimum: a partial grant would only make the caller ask again.
  const auto with_maximum = add(used, maximum);
  const uint64_t granted = with_maximum && *with_maximum <= kStorageQuota ? maximum : minimum;

  db_.prepare("INSERT INTO uploads VALUES (?,?) ON CONFLICT(id) DO UPDATE SET size=excluded.size")
      .bind(1, upload_id)
      .bind(2, static_cast<int64_t>(granted))
      .run();
  tx.commit();
  return granted;
}

int64_t Session::reserve_upload(std::string_view upload_id, uint64_t size) {
  int64_t removed = 0;
  reserve_upload_within(upload_id, size, size, &removed);
  return removed;
}

void Session::release_upload(std::string_view upload_id) {
  db_.prepare("DELETE FROM uploads WHERE id=?").bind(1, upload_id).run();
}

void Session::release_all_uploads() {
  db_.prepare("DELETE FROM uploads").run();
}

void Session::finish_upload(const Transfer& transfer) {
  Transaction tx(db_);
  {
    auto st = db_.prepare("SELECT size FROM uploads WHERE id=?");
    st.bind(1, transfer.id);
    const bool matches =
        st.step() && st.int64(0) >= 0 && static_cast<uint64_t>(st.int64(0)) == transfer.size;
    if (!matches) throw tavorin::Error("upload size does not match its reservation");
  }
  const std::string json = protocol::to_json(transfer);
  db_.prepare("INSERT INTO transfers VALUES (?,?,?)")
      .bind(1, transfer.id)
      .bind(2, transfer.peer_id)
      .bind(3, json)
      .run();
  db_.prepare("DELETE FROM uploads WHERE id=?").bind(1, transfer.id).run();
  tx.commit();
}

}  // namespace store
