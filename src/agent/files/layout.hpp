#pragma once
// Where a transfer's files live.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.hpp"

namespace files {

// The published name of a received file in `folder`: the transfer id, "-" and
// the safe form of its name. Pure: nothing is checked and nothing is touched.
std::filesystem::path download_path_in(const std::filesystem::path& folder,
                                       const protocol::Transfer& transfer);

// The hidden name a received file is copied under in `folder` when a hard
// link cannot reach it: ".tavorin-transfer-", the transfer id, ".part". Pure.
std::filesystem::path draft_path_in(const std::filesystem::path& folder,
                                    const protocol::Transfer& transfer);
// The transfer id of a name of that form, for the start-up sweep; nothing for
// any other name.
std::optional<std::string> draft_transfer_id(std::string_view name);

}  // namespace files
