#pragma once
// Where a transfer's files live.
#include <filesystem>

#include "protocol/records.hpp"

namespace files {

// The published name of a received file in `folder`: the transfer id, "-" and
// the safe form of its name. Pure: nothing is checked and nothing is touched.
std::filesystem::path download_path_in(const std::filesystem::path& folder,
                                       const protocol::Transfer& transfer);

}  // namespace files
