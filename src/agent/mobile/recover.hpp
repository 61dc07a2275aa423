#pragma once
// Removal of the drafts of phone uploads that a crash left in the download folder.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace state {
class State;
}

namespace mobile {

// ".tavorin-mobile-" + the own device id + "-": the start of every draft name.
std::string draft_prefix(std::string_view device_id);

// Deletes every regular file in `dir` named `prefix` + a UUID (lowercase,
// hyphenated, as drafts are named) + ".part"; everything else stays. A missing
// folder is nothing to do. Throws the I/O error that ended the scan; files
// deleted before it stay deleted. The folder is not synced.
void remove_partials(const std::filesystem::path& dir, std::string_view prefix);

// The start-up sweep of the download folder. Never fails: a failure is logged
// (WARN "mobile partial file recovery failed") and the sweep ends.
boost::asio::awaitable<void> recover(state::State& state);

}  // namespace mobile
