#pragma once
// Names of a transfer's files and the whole-file operations every transfer
// path shares: folder sync, hashing, removal of a spool file, the check that a
// published name holds exactly the transferred file, and cutting a partial
// file back to its durable offset. All of them block; run them on the
// blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/files/context.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace files {

inline constexpr uint64_t chunk_size = 1'048'576;

// spool folder / id + ".part" (incoming) or ".send" (outgoing); touches nothing.
std::filesystem::path spool_folder(const std::filesystem::path& data_dir);
std::filesystem::path spool_path(const Context& ctx, const protocol::Transfer& transfer);

// The published name of the transfer in the current download folder. Callers
// read `settings` under the settings' read lock and release it afterwards.
std::filesystem::path download_path(const protocol::Settings& settings,
                                    const protocol::Transfer& transfer);

// Opens the folder read-only and syncs it.
void sync_dir(const std::filesystem::path& folder);

// Why long work (a whole file hashed or copied) ended early: the agent's stop
// began. Nothing it leaves is lost; the next start does the work again.
inline constexpr const char* stopping_text = "the agent is stopping";
// Throws tavorin::Error(stopping_text) once the stop of the blocking pool the
// caller runs on was requested (runtime::stop_requested()); long work calls it
// between pieces. Elsewhere (a test's thread, the store's) it never throws.
void check_stop();

// 64 lowercase hex digits of the SHA-256 of the whole file, read in 1 MiB
// pieces; ends early with stopping_text at a stop.
std::string hash_file(const std::filesystem::path& path);

// Removes the transfer's spool file and syncs the spool folder; a missing file
// is success and syncs nothing.
void remove_partial(const Context& ctx, const protocol::Transfer& transfer);

// True when `path` (links followed) is a regular file of the transfer's size
// and SHA-256. Nothing there, or not a regular file, is false; so is a path
// under a folder that has been replaced by a file.
bool matches_download(const std::filesystem::path& path, const protocol::Transfer& transfer);

// Cutting a partial file back to its durable offset, for the end of a session
// and for recovery. Each failing step is reported apart because recovery
// records some of them in the transfer and stops on others.
enum class CutStep {
  done,
  cannot_open,  // the file cannot be opened for writing (missing, or anything else)
  too_short,    // shorter than the offset; nothing was cut
  metadata,     // its status could not be read
  cut,          // the truncation failed
  sync,         // the sync after the cut failed
};

struct CutResult {
  CutStep step = CutStep::done;
  std::optional<tavorin::Error> error;  // set unless `step` is done
  bool ok() const { return step == CutStep::done; }
};

// The text recorded when a partial file is gone or holds fewer bytes than acknowledged.
inline constexpr const char* missing_partial_text =
    "acknowledged partial file is missing or shorter than its durable offset";

// Opens the transfer's partial file for writing, checks that it holds at least
// `offset` bytes, cuts it to exactly `offset` and syncs it. A short file is
// never extended: zeros would then pass for durable bytes.
CutResult truncate_partial(const Context& ctx, const protocol::Transfer& transfer);

}  // namespace files
