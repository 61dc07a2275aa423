/*
 * Sweeps the download folder at start-up for drafts that phone uploads left behind. `recover`
 * reads the download folder and device id from the state, builds the draft prefix and runs
 * `remove_partials` on the blocking pool. `remove_partials` hands `files::remove_drafts` the
 * `is_draft` test, which picks which names to delete; a `tavorin::Error` from the scan is logged
 * as a warning.
 */
#include "agent/mobile/recover.hpp"

#include "agent/files/drafts.hpp"
#include "agent/log/logging.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/uuid.hpp"
#include "runtime/blocking.hpp"

namespace mobile {

namespace {

constexpr std::string_view kSuffix = ".part";

bool is_draft(std::string_view name, std::string_view prefix) {
  // The length test keeps prefix and suffix from overlapping in a short name; without it, the
  // subtraction below would wrap around.
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix))
    return false;
  // The middle part between prefix and ".part" must be the UUID text.
  auto id = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  // Any form the UUID reader takes: a draft named by another build still goes.
  return protocol::is_uuid_text(id);
}

}  // namespace

std::string draft_prefix(std::string_view device_id) {
  return ".tavorin-mobile-" + std::string(device_id) + "-";
}

void remove_partials(const std::filesystem::path& dir, std::string_view prefix) {
  files::remove_drafts(dir, [prefix](std::string_view name) { return is_draft(name, prefix); });
}

boost::asio::awaitable<void> recover(state::State& state) {
  auto download_dir = (co_await state.settings.get()).download_dir;
  auto device_id = (co_await state.device.get()).id;
  try {
    // A folder scan: never on the executor's threads.
    co_await runtime::run_blocking(runtime::blocking_pool(),
                                   [&] { remove_partials(download_dir, draft_prefix(device_id)); });
  } catch (const tavorin::Error& e) {
    logging::warn("tavorin_agent::mobile", "mobile partial file recovery failed", {{"error", e}});
  }
}

}  // namespace mobile
