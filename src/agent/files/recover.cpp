#include "agent/files/recover.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/files/drafts.hpp"
#include "agent/files/durable.hpp"
#include "agent/files/fault.hpp"
#include "agent/files/layout.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
#include "agent/files/snapshot.hpp"
#include "agent/log/logging.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "store/recovery.hpp"
#include "store/store.hpp"

namespace files {

namespace {

namespace fs = std::filesystem;
using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

constexpr const char* over_limit_text = "file exceeds configured limit";

// Whether `error` is the refusal to unlink a folder at `path` (EISDIR on
// Linux, EPERM on macOS).
bool refused_folder(const tavorin::Error& error, const fs::path& path) {
  if (error.code() != std::errc::is_a_directory &&
      error.code() != std::errc::operation_not_permitted) {
    return false;
  }
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool refused_folder(const tavorin::Error& error, const Context& ctx, const Transfer& transfer) {
  return refused_folder(error, spool_path(ctx, transfer));
}

// Recovery keeps such a folder, as the sweep keeps folders, instead of
// failing every start on it.
void remove_spool_file(const Context& ctx, const Transfer& transfer) {
  try {
    remove_partial(ctx, transfer);
  } catch (const tavorin::Error& e) {
    if (!refused_folder(e, ctx, transfer)) throw;
  }
}

// The same for an entry the sweep found, without the folder sync: the sweep
// syncs the spool once, after all its deletions.
void remove_spool_entry(const fs::path& path) {
  try {
    unlink_file(path);
  } catch (const tavorin::Error& e) {
    if (!refused_folder(e, path)) throw;
  }
}

// The size limit, with the same allowance for a folder at the partial file's
// name: the transfer is still rejected (or, when its completion was already
// saved, stays completed), and the folder stays.
bool apply_limit(const Context& ctx, Transfer& transfer, const protocol::Settings& settings) {
  try {
    return enforce_incoming_limit(ctx, transfer, settings);
  } catch (const tavorin::Error& e) {
    if (!refused_folder(e, ctx, transfer)) throw;
  }
  if (transfer.status != TransferStatus::completed) {
    transfer.status = TransferStatus::rejected;
    transfer.error = over_limit_text;
    save_transfer(ctx, transfer);
  }
  ctx.notify();
  return true;
}

// An open outgoing transfer goes on only with a usable snapshot.
void check_snapshot(const Context& ctx, Transfer& transfer) {
  try {
    open_source(ctx, transfer);  // closed again at once
  } catch (const tavorin::Error& e) {
    fail_source(ctx, transfer, e);
    return;
  }
  if (transfer.status == TransferStatus::transferring) {
    transfer.status = TransferStatus::paused;
    save_transfer(ctx, transfer);
  }
}

// An incoming transfer that was accepted: cut the partial file back to the
// durable offset, then pause it, or finish it when it is complete.
void repair_partial(const Context& ctx, Transfer& transfer, const protocol::Settings& settings) {
  // Before the partial file is opened: a file over the limit is never cut.
  if (apply_limit(ctx, transfer, settings)) return;

  std::string failure;
  CutResult cut = truncate_partial(ctx, transfer);
  switch (cut.step) {
    case CutStep::cannot_open:
    case CutStep::too_short:
      failure = missing_partial_text;
      break;
    case CutStep::metadata:
    case CutStep::cut:
    case CutStep::sync:
      throw *cut.error;
    case CutStep::done:
      if (transfer.offset != transfer.size) {
        transfer.status = TransferStatus::paused;
        break;
      }
      try {
        finalize(ctx, transfer, settings);
      } catch (const tavorin::Error& e) {
        // Failed and removed, or kept for the next attempt when the failure may pass.
        settle_unpublished(ctx, transfer, e, settings.download_dir);
        return;
      }
      break;
  }
  if (!failure.empty()) {
    transfer.status = TransferStatus::failed;
    transfer.error = failure;
  }
  // The record first: after a crash in between, the next start finds a final
  // record and removes its file, never a record that still counts on a lost file.
  save_transfer(ctx, transfer);
  if (transfer.status == TransferStatus::failed) remove_spool_file(ctx, transfer);
}

void recover_transfer(const Context& ctx, Transfer& transfer, const protocol::Settings& settings) {
  const bool outgoing = transfer.direction == Direction::outgoing;
  switch (transfer.status) {
    case TransferStatus::completed:
    case TransferStatus::rejected:
    case TransferStatus::cancelled:
      remove_spool_file(ctx, transfer);
      return;
    case TransferStatus::failed:
      // An outgoing snapshot stays for a retry; a failed incoming transfer starts afresh.
      if (!outgoing) remove_spool_file(ctx, transfer);
      return;
    case TransferStatus::offered:
    case TransferStatus::awaiting_accept:
      if (outgoing) check_snapshot(ctx, transfer);
      return;
    case TransferStatus::transferring:
    case TransferStatus::paused:
      if (outgoing) {
        check_snapshot(ctx, transfer);
      } else {
        repair_partial(ctx, transfer, settings);
      }
      return;
  }
}

// What the spool sweep does with an entry, by the transfer its name is the
// spool name of (the id with ".part" for an incoming, ".send" for an outgoing
// transfer).
enum class Use {
  none,  // no transfer: a regular file goes, anything else stays
  kept,  // an open transfer, or a failed outgoing one keeping its snapshot
  done,  // a final transfer, or a failed incoming one: the entry goes
};

Use use_of(std::string_view name, const std::optional<store::StoredState>& state) {
  if (!state) return Use::none;
  const bool outgoing = state->direction == protocol::to_string(Direction::outgoing);
  if (!outgoing && state->direction != protocol::to_string(Direction::incoming)) return Use::none;
  if (!name.ends_with(outgoing ? ".send" : ".part")) return Use::none;
  for (auto s : {TransferStatus::offered, TransferStatus::awaiting_accept,
                 TransferStatus::transferring, TransferStatus::paused}) {
    if (state->status == protocol::to_string(s)) return Use::kept;
  }
  if (outgoing && state->status == protocol::to_string(TransferStatus::failed)) return Use::kept;
  return Use::done;
}

// Deletes every file in the spool that no transfer recovery goes on with needs:
// any regular file, and whatever else stands at the name of a transfer that is
// done with its file (as removing that transfer's file would). Folders, and
// links and other kinds that no such transfer names, stay. The transfers are
// looked up by the names found, so the cost follows the spool, not the history.
void sweep_spool(const Context& ctx) {
  const fs::path spool = spool_folder(ctx.data_dir);
  fault::check(fault::Op::open, spool);
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(spool, ec);
  if (ec) throw tavorin::Error::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) throw tavorin::Error::io(ec);

  std::vector<std::string> ids;
  for (const auto& path : entries) ids.push_back(path.stem().native());
  const auto states =
      ctx.store->run([&](store::Session& s) { return store::stored_states(s, ids); });

  for (size_t i = 0; i < entries.size(); ++i) {
    const fs::path& path = entries[i];
    const std::string name = path.filename().native();
    const Use use =
        name.ends_with(".part") || name.ends_with(".send") ? use_of(name, states[i]) : Use::none;
    if (use == Use::kept) continue;
    if (use == Use::done) {
      remove_spool_entry(path);
      continue;
    }
    if (lstat_path(path).kind != Kind::regular) continue;
    // It was there a moment ago; a file that vanishes meanwhile means
    // someone else is at work in the spool.
    if (!unlink_file(path)) throw tavorin::Error::io(ENOENT);
  }
}

// Drafts of copies into the download folder that a crash cut short. Only
// those of this store's transfers go: an agent sharing the folder keeps its
// own. Their transfers are published again from their partial files. A
// folder that cannot be read is said in the log and left: it fails no start.
void sweep_drafts(const Context& ctx, const fs::path& download_dir) {
  try {
    remove_drafts(download_dir, [&](std::string_view name) {
      const auto id = draft_transfer_id(name);
      return id && ctx.store->transfer_exists(*id);
    });
  } catch (const tavorin::Error& e) {
    logging::warn("tavorin_agent::files", "download draft recovery failed", {{"error", e}});
  }
}

// Received files alone need the download folder: the agent starts without
// it, says so once, and each file waits for it, kept, until it is back.
void check_download_folder(const Context& ctx, const fs::path& folder) {
  try {
    ready_download_folder(ctx, folder);
  } catch (const tavorin::Error& e) {
    logging::warn("tavorin_agent::files",
                  "download folder unusable; received files wait until it is back",
                  {{"folder", folder}, {"error", e}});
  }
}

}  // namespace

void finalize(const Context& ctx, Transfer& transfer, const protocol::Settings& settings) {
  const fs::path partial = spool_path(ctx, transfer);
  const Status st = stat_path(partial);
  if (st.kind == Kind::absent) throw tavorin::Error::io(ENOENT);
  if (st.kind != Kind::regular || st.size != transfer.size) throw tavorin::Error(mismatch_text);
  if (hash_file(partial) != transfer.sha256) throw tavorin::Error(mismatch_text);
  publish(ctx, transfer, settings);
}

void recover(const Context& ctx, const protocol::Settings& settings) {
  // Reported to the seam like every other write, so crash tests can stop here too.
  fault::check(fault::Op::save, "messages");
  ctx.store->recover_messages();
  check_download_folder(ctx, settings.download_dir);
  sweep_drafts(ctx, settings.download_dir);

  // Only the transfers recovery can change; the files of the others are the
  // sweep's.
  std::vector<Transfer> open =
      ctx.store->run([](store::Session& s) { return store::open_transfers(s); });
  for (Transfer& transfer : open) recover_transfer(ctx, transfer, settings);

  sweep_spool(ctx);
  sync_dir(spool_folder(ctx.data_dir));
}

namespace async {

Task<void> recover(Pool& pool, const Context& ctx, SettingsLock& settings) {
  auto guard = co_await settings.read();
  const protocol::Settings copy = *guard;
  co_await runtime::run_blocking(pool, [&] { files::recover(ctx, copy); });
}

}  // namespace async

}  // namespace files
