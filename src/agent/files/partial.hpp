#pragma once
// The incoming side: the partial file of an accepted transfer grows chunk by
// chunk in the spool, each chunk synced before its end is saved as the durable
// offset, and the verified file enters the download folder under a name that
// never replaces someone else's file: a hard link, or where none can reach the
// folder (another filesystem), a synced copy. All of these block (file work and store
// calls); run them on the blocking pool with the peer's gate held.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/files/context.hpp"
#include "agent/files/durable.hpp"
#include "protocol/records.hpp"

namespace files {

// Saves the record with the store. Every save of this module goes through
// here, so the durability trace shows it among the file operations.
void save_transfer(const Context& ctx, const protocol::Transfer& transfer);

// Creates the empty partial file exclusively, syncs it, then syncs the spool.
// An existing name fails with EEXIST and is left alone.
void create_partial(const Context& ctx, const protocol::Transfer& transfer);

// A session's receive state of one incoming transfer: the position the next
// fragment must start at, and the partial file, held open from a chunk's
// first fragment to its end so that a chunk costs one open, not one per
// fragment. The file is closed at the chunk end, on any failure and when the
// state is dropped, so nothing stays open while the sender waits for the
// acknowledgement. Close-on-exec like every descriptor of this layer.
// Fragments after a chunk's first may instead be held in memory
// (`hold_fragment`) and written by the chunk end, before the sync: a chunk
// then costs two trips to the pool, not one per fragment.
//
// Held fragments are contiguous, so they are kept as one run of bytes from
// `held_from` to `position`, however small each fragment was: at most a
// chunk (1 MiB) per transfer, plus the buffer itself. The buffer is reserved
// for the rest of the chunk at the first hold, so it never moves as it grows
// and only the bytes that arrived take memory; it is given back (not merely
// emptied) at the chunk end and on any failure.
struct Receive {
  uint64_t position = 0;
  File file;
  uint64_t held_from = 0;          // the file offset of `held[0]`
  std::vector<std::uint8_t> held;  // checked bytes not yet written
};

// Checks one data fragment, writes it at `offset` and moves `rx.position` to
// its end. With `last` the chunk is synced, `transfer.offset` advanced, the
// status set to transferring and the record saved; returns true then. A
// fragment refused by a check touches neither the file, the position, nor the
// record. A partial file whose name was removed while the chunk's descriptor
// was open fails the chunk end with ENOENT before anything is synced or saved.
// Bytes held in `rx` go to the file together with this fragment, in one
// write; any failure drops them.
bool receive_fragment(const Context& ctx, protocol::Transfer& transfer, Receive& rx,
                      uint64_t offset, std::span<const std::uint8_t> data, bool last);
// Checks a fragment that is not a chunk's last exactly as receive_fragment
// does, then appends it to `rx.held` and moves `rx.position` to its end,
// without touching the file: the chunk end writes it (a write error fails the
// chunk end, before anything is synced or saved). Blocks nothing: runs on any
// thread.
void hold_fragment(const protocol::Transfer& transfer, Receive& rx, uint64_t offset,
                   std::span<const std::uint8_t> data);
// The same with a bare position: the partial file is opened for this fragment alone.
bool receive_fragment(const Context& ctx, protocol::Transfer& transfer, uint64_t& expected,
                      uint64_t offset, std::span<const std::uint8_t> data, bool last);

// Applies the maximum file size of `settings`. Returns true when it completed
// an already published transfer or rejected the transfer ("file exceeds
// configured limit", partial file removed), false when it left it alone.
bool enforce_incoming_limit(const Context& ctx, protocol::Transfer& transfer,
                            const protocol::Settings& settings);

// The linking step alone: `destination` becomes a second hard link to
// `partial`. Where the link would cross filesystems (EXDEV), the file is
// copied instead into a new, owner-only (0600) draft in the destination's
// folder (`draft_path_in`), synced and renamed to `destination` without
// replacing anything; the draft is deleted on every other way out, a stop
// between two pieces of the copy among them. An existing name is accepted
// only when it already holds exactly this transfer's file, else "destination
// collision"; any other failure is "atomic file publication failed" over the
// OS error (or over stopping_text: the next start publishes it again).
// `partial` is never changed, and the folder is not synced (record_completion
// does that).
void link_download(const std::filesystem::path& partial, const std::filesystem::path& destination,
                   const protocol::Transfer& transfer);

// Makes sure files can be published into `folder`: it must be a folder, or
// lead to one. The default folder ("downloads" in the data directory) is made
// again when nothing is at its name; any other folder that is not there (a
// disk not mounted) is left to the user, so that nothing lands beside the
// mount point. Otherwise throws an error that names the folder and what is
// wrong with it: "download folder <path> is missing", "... is a link to
// <target>, which is missing", "... is not a folder", "... cannot be reached:
// <OS error>".
void ready_download_folder(const Context& ctx, const std::filesystem::path& folder);

// Publishes a verified partial file: ready_download_folder, link_download into
// the download folder of `settings`, then record_completion. Callers hold the
// settings' read lock across the whole call, so the folder cannot change
// between the steps.
void publish(const Context& ctx, protocol::Transfer& transfer, const protocol::Settings& settings);

// Syncs the published file (through a read-only descriptor) and its folder,
// marks the transfer completed without error, saves it and removes the spool
// name. The first error is returned and later steps do not run.
void record_completion(const Context& ctx, protocol::Transfer& transfer,
                       const std::filesystem::path& published);

// The two refusals of a received file that no later attempt turns around.
inline constexpr const char* mismatch_text = "SHA-256 mismatch";
inline constexpr const char* collision_text = "destination collision";
// The error of a transfer whose verified file waits to be published, before
// the cause: "received file kept but not yet published: No space left on
// device (os error 28)".
inline constexpr const char* unpublished_text = "received file kept but not yet published";

// A fully received file that waits to be published: an incoming transfer
// paused at its full offset (a publication that failed for a passing reason,
// or a session that ended before the check).
bool awaits_publication(const protocol::Transfer& transfer);

// What hashing a received partial file gave: its SHA-256, or why not.
struct Hashed {
  std::optional<std::string> sha256;
  std::optional<tavorin::Error> failure;
};
Hashed hash_received(const Context& ctx, const protocol::Transfer& transfer);

// The end of a fully received transfer that is still open, for a caller
// holding the peer's gate and the settings' read lock: a partial file that
// hashed to the transfer's digest is published with `settings`; a mismatch,
// a failed hash and a failed publication are settled by settle_unpublished.
// The record is saved either way.
void conclude(const Context& ctx, protocol::Transfer& transfer, const protocol::Settings& settings,
              const Hashed& hashed);

// What a failed check or publication of a fully received file leaves, saved:
// - a file that does not match its digest, a name that another file holds
//   (mismatch_text, collision_text), or a partial file that is no longer
//   whole: "failed" with the error's message, and the partial file removed;
// - any other failure (a full, missing or unwritable download folder, an I/O
//   error, a store that could not save) may pass, and nothing acknowledged
//   or verified is deleted for it: "paused" at the full offset with the error
//   unpublished_text and the innermost cause, the partial file kept, so that
//   the user's retry, the next session or the next start publishes it. A
//   summed WARN names `folder` (the download folder it waits for) and the cause.
// A completion saved already stands as stored (only the partial file's
// removal failed): `transfer` becomes that record and nothing changes.
void settle_unpublished(const Context& ctx, protocol::Transfer& transfer,
                        const tavorin::Error& failure, const std::filesystem::path& folder);

}  // namespace files
