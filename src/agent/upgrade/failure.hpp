#pragma once
// The version whose installation the update helper abandoned: the file
// "update-failed" in the data directory, as the health answer reports it.
#include <filesystem>
#include <optional>
#include <string>

namespace upgrade {

inline constexpr const char* failure_file = "update-failed";

// The text of `data_dir`/"update-failed" when it is a regular file holding valid
// UTF-8 of at most 80 bytes, returned untrimmed; nothing otherwise (missing,
// unreadable, not a regular file, too long, not UTF-8). Never fails, takes no
// lock and never waits on a writer: the file is opened without blocking, so a
// FIFO at that name is simply not a failed update. Reads at most 81 bytes on the
// calling thread.
std::optional<std::string> failure(const std::filesystem::path& data_dir);

}  // namespace upgrade
