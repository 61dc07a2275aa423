#pragma once
// The agent's data directory: where it is, how it is prepared and locked so
// that one agent at a time uses it and no update replaces the application
// while the agent starts.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/upgrade/lock_file.hpp"

namespace agent {

// The folder under the per-user data folder when --data-dir is not given.
inline constexpr const char* app_folder = "tavorin";

// The default data directory by the XDG convention: $XDG_DATA_HOME when set
// and absolute, else <home>/.local/share, where <home> is $HOME when set and
// not empty, else the account's home directory; then app_folder. Nothing when
// no home directory is known. Pointers may be null (variable not set).
std::optional<std::filesystem::path> default_data_dir(
    const char* xdg_data_home, const char* home, const std::optional<std::string>& account_home);

// The same from the process environment and the user database; throws
// "home directory unavailable".
std::filesystem::path default_data_dir();

// Creates `dir` with its missing parents, sets it to mode 0700 (also when it
// existed) and returns its canonical path. Throws the OS error.
std::filesystem::path prepare_data_dir(const std::filesystem::path& dir);

// Takes the update lock (upgrade::startup_lock), then "agent.lock" exclusively
// without waiting, and releases the update lock again on every path. Returns
// the held "agent.lock"; a second agent gets "another Tavorin agent uses this
// data directory" over the lock error.
upgrade::LockFile lock_data_dir(const std::filesystem::path& canonical_dir);

// Creates "spool", "downloads" and "logs" in this order. Only "downloads"
// may fail: the agent starts without it, and says why once its log is open.
void create_data_folders(const std::filesystem::path& canonical_dir);

struct DataDir {
  std::filesystem::path path;    // canonical; every later path is built from it
  upgrade::LockFile agent_lock;  // keep open for the whole run and close it last
};

// Throws "data directory path is not valid UTF-8: <path>" (the bad bytes escaped
// as \xHH) unless `dir` is valid UTF-8. Every path the agent stores or shows is
// built from the data directory, and text is UTF-8: a replaced byte would name a
// folder that does not exist (the default download folder among them).
void require_utf8_path(const std::filesystem::path& dir);

// All of the above in order: the given path (or the default), prepared,
// locked, with its folders. The path is checked with require_utf8_path before
// anything is created, and its canonical form again before anything is written
// inside it.
DataDir open_data_dir(const std::optional<std::filesystem::path>& given);

}  // namespace agent
