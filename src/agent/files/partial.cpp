#include "agent/files/partial.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/files/durable.hpp"
#include "agent/files/fault.hpp"
#include "agent/files/layout.hpp"
#include "agent/files/primitives.hpp"
#include "agent/log/logging.hpp"
#include "protocol/error.hpp"
#include "store/store.hpp"

namespace files {

namespace {

using protocol::TransferStatus;

constexpr const char* kPublicationFailed = "atomic file publication failed";
constexpr const char* kTarget = "tavorin_agent::files";

// One message, the folder in it: a kept transfer's error shows the innermost
// cause alone, and it must say which folder the file waits for.
tavorin::Error unusable_folder(const std::filesystem::path& folder, const std::string& problem,
                               int error) {
  return tavorin::Error("download folder " + folder.string() + " " + problem, {},
                        std::error_code(error, std::generic_category()));
}

[[noreturn]] void refuse(const char* message) {
  throw tavorin::Error(message);
}

// The fragment's end, or the refusal a fragment at `offset` gets from
// `transfer` while the receive stands at `position`. Touches nothing.
uint64_t check_fragment(const protocol::Transfer& transfer, uint64_t position, uint64_t offset,
                        std::size_t size, bool last) {
  if (transfer.direction != protocol::Direction::incoming ||
      (transfer.status != TransferStatus::transferring &&
       transfer.status != TransferStatus::paused)) {
    refuse("transfer was not accepted");
  }
  if (offset != position || offset < transfer.offset) refuse("noncontiguous fragment");
  if (size > UINT64_MAX - offset) refuse("offset overflow");
  const uint64_t end = offset + size;
  if (end > transfer.size || end - transfer.offset > chunk_size) {
    refuse("fragment exceeds transfer or chunk size");
  }
  if (size == 0 && !(transfer.size == 0 && last)) refuse("empty fragment");
  if (last && end - transfer.offset != chunk_size && end != transfer.size) {
    refuse("short logical chunk");
  }
  return end;
}

// Frees the held bytes' buffer: clearing alone would keep a chunk's worth of
// memory for every transfer that ever held a fragment in the session.
void drop_held(Receive& rx) {
  std::vector<std::uint8_t>().swap(rx.held);
}

// Only an earlier, interrupted publication of this very file may hold the name.
void accept_existing(const std::filesystem::path& destination, const protocol::Transfer& transfer) {
  if (!matches_download(destination, transfer)) refuse(collision_text);
}

// The whole of `from` into `to`, a piece at a time; a stop ends it between
// pieces. The pieces go to the disk as they are written, so the final sync
// of a large copy has little left to wait for.
void copy_contents(const File& from, const File& to) {
  std::vector<std::uint8_t> buffer(chunk_size);
  uint64_t offset = 0;
  for (;;) {
    check_stop();
    const size_t n = read_at(from, offset, buffer);
    if (n == 0) return;
    write_at(to, offset, std::span(buffer).first(n));
    start_writeback(to, offset, n);
    offset += n;
  }
}

// Where no hard link reaches the download folder: a draft beside the final
// name, created new and owner-only, filled and synced, then renamed without
// replacing anything. The partial file stays until the caller has recorded
// the completion, so a crash leaves it or the published file, and the next
// start publishes again (its sweep deletes the draft).
void copy_download(const std::filesystem::path& partial, const std::filesystem::path& destination,
                   const protocol::Transfer& transfer) {
  // A name already there saves the copy: publishing again after a crash that
  // followed the rename costs a hash, not a second copy.
  if (lstat_path(destination).kind != Kind::absent) return accept_existing(destination, transfer);
  const std::filesystem::path draft = draft_path_in(destination.parent_path(), transfer);
  struct Discard {
    const std::filesystem::path& path;
    bool armed = true;
    ~Discard() {
      if (armed) ::unlink(path.c_str());
    }
  } discard{draft};
  try {
    // Only a failed attempt at this very publication leaves this name behind;
    // the peer's gate keeps a second one from running at the same time.
    unlink_file(draft);
    File source = open_read(partial);
    File copy = create_new(draft, 0600);
    copy_contents(source, copy);
    sync(copy);
  } catch (const tavorin::Error& e) {
    throw e.context(kPublicationFailed);
  }
  try {
    rename_new(draft, destination);
    discard.armed = false;
    return;
  } catch (const tavorin::Error& e) {
    if (e.code() != std::errc::file_exists) throw e.context(kPublicationFailed);
  }
  accept_existing(destination, transfer);
}

}  // namespace

void save_transfer(const Context& ctx, const protocol::Transfer& transfer) {
  fault::check(fault::Op::save, transfer.id);
  ctx.store->save_transfer(transfer);
}

void create_partial(const Context& ctx, const protocol::Transfer& transfer) {
  auto path = spool_path(ctx, transfer);
  {
    File file = create_new(path);
    sync(file);
  }
  sync_dir(path.parent_path());
}

void hold_fragment(const protocol::Transfer& transfer, Receive& rx, uint64_t offset,
                   std::span<const std::uint8_t> data) {
  const uint64_t end = check_fragment(transfer, rx.position, offset, data.size(), false);
  if (rx.held.empty()) {
    // Room for the rest of the chunk at once: the buffer never moves, and at
    // this size the allocator maps it on its own, so freeing it hands the
    // pages back. Untouched room costs no memory.
    const uint64_t left = transfer.size - transfer.offset;
    const uint64_t chunk_end = transfer.offset + std::min(left, chunk_size);
    rx.held.reserve(static_cast<std::size_t>(chunk_end - offset));
    rx.held_from = offset;
  }
  rx.held.insert(rx.held.end(), data.begin(), data.end());
  rx.position = end;
}

bool receive_fragment(const Context& ctx, protocol::Transfer& transfer, Receive& rx,
                      uint64_t offset, std::span<const std::uint8_t> data, bool last) {
  const uint64_t end = check_fragment(transfer, rx.position, offset, data.size(), last);

  // Whatever happens below, a failed fragment leaves nothing open or held, and
  // a chunk end leaves nothing open while the sender waits.
  struct CloseUnlessKept {
    Receive& rx;
    bool keep = false;
    ~CloseUnlessKept() {
      drop_held(rx);
      if (!keep) rx.file = File();
    }
  } closer{rx};

  if (!rx.file) rx.file = open_write(spool_path(ctx, transfer));
  if (rx.held.empty()) {
    write_at(rx.file, offset, data);
  } else {
    rx.held.insert(rx.held.end(), data.begin(), data.end());
    write_at(rx.file, rx.held_from, rx.held);
  }
  rx.position = end;
  if (!last) {
    closer.keep = true;
    return false;
  }

  // Bytes written through a descriptor whose name is gone would be synced and
  // counted, yet no longer be in the partial file.
  if (stat_file(rx.file).links == 0) throw tavorin::Error::io(ENOENT);
  sync(rx.file);
  transfer.offset = end;
  transfer.status = TransferStatus::transferring;
  save_transfer(ctx, transfer);
  return true;
}

bool receive_fragment(const Context& ctx, protocol::Transfer& transfer, uint64_t& expected,
                      uint64_t offset, std::span<const std::uint8_t> data, bool last) {
  // Dropped on return, so the file is open for this fragment alone.
  Receive rx;
  rx.position = expected;
  try {
    const bool chunk_end = receive_fragment(ctx, transfer, rx, offset, data, last);
    expected = rx.position;
    return chunk_end;
  } catch (...) {
    expected = rx.position;
    throw;
  }
}

bool enforce_incoming_limit(const Context& ctx, protocol::Transfer& transfer,
                            const protocol::Settings& settings) {
  if (transfer.size <= settings.max_file_size) return false;
  if (transfer.status == TransferStatus::completed || transfer.status == TransferStatus::rejected ||
      transfer.status == TransferStatus::cancelled) {
    return false;
  }
  auto destination = download_path_in(settings.download_dir, transfer);
  const bool open =
      transfer.status == TransferStatus::transferring || transfer.status == TransferStatus::paused;
  if (open && transfer.offset == transfer.size && matches_download(destination, transfer)) {
    record_completion(ctx, transfer, destination);
    ctx.notify();
    return true;
  }
  remove_partial(ctx, transfer);
  transfer.status = TransferStatus::rejected;
  transfer.error = "file exceeds configured limit";
  save_transfer(ctx, transfer);
  ctx.notify();
  return true;
}

void link_download(const std::filesystem::path& partial, const std::filesystem::path& destination,
                   const protocol::Transfer& transfer) {
  try {
    link_new(partial, destination);
    return;
  } catch (const tavorin::Error& e) {
    if (e.code() == std::errc::file_exists) return accept_existing(destination, transfer);
    if (e.code() != std::errc::cross_device_link) throw e.context(kPublicationFailed);
  }
  copy_download(partial, destination, transfer);
}

void ready_download_folder(const Context& ctx, const std::filesystem::path& folder) {
  fault::check(fault::Op::stat, folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw unusable_folder(folder, "is not a folder", ENOTDIR);
  }
  const int error = errno;
  if (error != ENOENT) {
    throw unusable_folder(folder, "cannot be reached: " + tavorin::Error::io(error).message(),
                          error);
  }
  if (lstat_path(folder).kind == Kind::absent) {
    if (folder != ctx.data_dir / "downloads") throw unusable_folder(folder, "is missing", ENOENT);
    // Deleted while the agent ran, or since it started: the next file needs it.
    if (make_folder(folder)) {
      sync_dir(ctx.data_dir);
      logging::info(kTarget, "download folder made again", {{"folder", folder}});
    }
    return;
  }
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(folder, ec);
  if (ec) throw unusable_folder(folder, "is missing", ENOENT);
  throw unusable_folder(folder, "is a link to " + target.string() + ", which is missing", ENOENT);
}

void publish(const Context& ctx, protocol::Transfer& transfer, const protocol::Settings& settings) {
  ready_download_folder(ctx, settings.download_dir);
  auto destination = download_path_in(settings.download_dir, transfer);
  link_download(spool_path(ctx, transfer), destination, transfer);
  record_completion(ctx, transfer, destination);
}

void record_completion(const Context& ctx, protocol::Transfer& transfer,
                       const std::filesystem::path& published) {
  {
    // Read-only is enough to sync, and an identical file accepted at the name
    // may well be read-only.
    File file = open_read(published);
    sync(file);
  }
  sync_dir(published.parent_path());
  transfer.status = TransferStatus::completed;
  transfer.error.reset();
  save_transfer(ctx, transfer);
  remove_partial(ctx, transfer);
}

bool awaits_publication(const protocol::Transfer& transfer) {
  return transfer.direction == protocol::Direction::incoming &&
         transfer.status == TransferStatus::paused && transfer.offset == transfer.size;
}

Hashed hash_received(const Context& ctx, const protocol::Transfer& transfer) {
  Hashed hashed;
  try {
    hashed.sha256 = hash_file(spool_path(ctx, transfer));
  } catch (const tavorin::Error& e) {
    hashed.failure = e;
  }
  return hashed;
}

void conclude(const Context& ctx, protocol::Transfer& transfer, const protocol::Settings& settings,
              const Hashed& hashed) {
  std::optional<tavorin::Error> failure = hashed.failure;
  if (!failure && hashed.sha256 != transfer.sha256) failure = tavorin::Error(mismatch_text);
  if (!failure) {
    protocol::Transfer published = transfer;
    try {
      publish(ctx, published, settings);
      transfer = std::move(published);
      return;
    } catch (const tavorin::Error& e) {
      failure = e;
    }
  }
  settle_unpublished(ctx, transfer, *failure, settings.download_dir);
}

namespace {

// Whether the partial file still holds the whole transfer; where that cannot
// be told, it is taken to: a file is never deleted on a doubt.
bool whole_partial(const Context& ctx, const protocol::Transfer& transfer) {
  try {
    const Status st = stat_path(spool_path(ctx, transfer));
    return st.kind == Kind::regular && st.size == transfer.size;
  } catch (const tavorin::Error&) {
    return true;
  }
}

}  // namespace

void settle_unpublished(const Context& ctx, protocol::Transfer& transfer,
                        const tavorin::Error& failure, const std::filesystem::path& folder) {
  protocol::Transfer stored = ctx.store->transfer(transfer.id);
  if (stored.status == TransferStatus::completed) {
    transfer = std::move(stored);
    return;
  }
  const bool refused = failure.message() == mismatch_text || failure.message() == collision_text;
  if (!refused && whole_partial(ctx, transfer)) {
    transfer.status = TransferStatus::paused;
    transfer.error = std::string(unpublished_text) + ": " + failure.chain().back();
    save_transfer(ctx, transfer);
    // Said however the file came to wait (a verification, a retry, a start),
    // and summed: a peer that sends file after file costs a line a second.
    logging::summed(logging::Level::warn, kTarget,
                    "received file kept but not yet published; retry it once the cause is gone",
                    {{"folder", folder}}, {{"kept", 1u}}, logging::failure_interval,
                    {{"error", failure}});
    return;
  }
  // The record first: after a crash in between, the next start finds a final
  // record and removes its file, never a record that counts on a lost file.
  transfer.status = TransferStatus::failed;
  transfer.error = failure.message();
  save_transfer(ctx, transfer);
  remove_partial(ctx, transfer);
}

}  // namespace files
