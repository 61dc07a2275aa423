#pragma once
// Drafts: files written under a hidden name in a user's folder (the download
// folder) before they take their final name with a rename that never
// replaces. Whoever writes a draft deletes it on every way out; what a crash
// leaves is swept at the next start, by the name its writer gave it. Blocks:
// run it on the blocking pool.
#include <filesystem>
#include <functional>
#include <string_view>

namespace files {

// Deletes every regular file directly in `dir` whose name `is_draft` accepts;
// folders, links and other kinds stay, whatever their name. A missing folder
// is nothing to do. Throws the I/O error that ended the scan; files deleted
// before it stay deleted. The folder is not synced: a draft that comes back
// after a power cut is swept at the start after it.
void remove_drafts(const std::filesystem::path& dir,
                   const std::function<bool(std::string_view name)>& is_draft);

}  // namespace files
