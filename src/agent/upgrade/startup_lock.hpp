#pragma once
// The starting agent's side of the update protocol: while an update helper
// holds "update.lock" exclusively, no agent may start on the data directory.
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/upgrade/lock_file.hpp"

namespace upgrade {

// Set (to any value, even empty) by the update helper for the agent it starts,
// which must not wait for the lock the helper itself holds.
inline constexpr std::string_view upgrade_start_env = "TAVORIN_UPGRADE_START";

// Whether this agent was started by the update helper (TAVORIN_UPGRADE_START
// is present), which holds "update.lock" all the while.
bool started_by_helper();

// Returns "update.lock" in `data_dir` holding a shared lock, or nothing when
// TAVORIN_UPGRADE_START is present (then nothing is touched). Throws the open
// error as it is, or the lock error under "Tavorin update is in progress".
// The caller closes the file once it holds "agent.lock".
std::optional<LockFile> startup_lock(const std::filesystem::path& data_dir);

}  // namespace upgrade
