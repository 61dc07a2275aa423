#pragma once
// Staging folders beside the installed bundle and who owns one. Whoever works
// in a staging folder holds its lock, a shared flock on the folder itself:
// the preparation from the folder's creation until it returns, the update
// helper from its start to its end. A folder whose lock nobody holds was left
// by an agent killed during a download or a helper killed mid-way, and may
// hold a whole package or bundle; the next start-up removes it.
// Everything blocks: run it off the executor threads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/upgrade/fd.hpp"
#include "protocol/error.hpp"

namespace upgrade {

// ".tavorin-upgrade-" and 6 letters or digits name a staging folder.
inline constexpr std::string_view staging_prefix = ".tavorin-upgrade-";
bool staging_name(std::string_view name);

// Opens `folder` (never through a link) and takes its shared lock without
// waiting. Throws the I/O error; the would-block error while a start-up
// removes the folder.
Fd hold_staging(const std::filesystem::path& folder);

// Counts rather than lists: a parent may hold any number of folders.
struct Leftovers {
  size_t removed = 0;
  size_t failed = 0;
  // "could not remove <folder>" over the reason, of the first that stays.
  std::optional<tavorin::Error> first_failure;
};

// Removes every staging folder in `parent` whose lock nobody holds, each with
// everything in it, through descriptors: a link named like one is neither
// followed nor removed. A `parent` that cannot be read gives nothing.
Leftovers remove_leftovers(const std::filesystem::path& parent);

}  // namespace upgrade
