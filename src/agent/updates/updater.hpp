#pragma once
// The one handle through which the agent reaches the update machinery. Copies
// are cheap and share the preparation lock and the hand-off token.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/updates/config.hpp"
#include "agent/updates/release.hpp"
#include "runtime/cancellation.hpp"

namespace updates {

class Updater {
 public:
  // Never fails: any failed test or I/O error only leaves the installation
  // unsupported. `http_port` is the configured port, not the bound one.
  // `config` says where releases are looked for (Config::built_in() in the product).
  static Updater create(const std::filesystem::path& web_dir, const std::filesystem::path& data_dir,
                        uint16_t http_port, Config config);

  // Whether the release site offers a newer version. An installation that
  // cannot replace itself answers unsupported without any request. Blocking;
  // fails with the errors of updates::latest.
  Update check() const;

  // The installed "Tavorin.app" bundle when this installation can replace itself.
  const std::optional<std::filesystem::path>& install() const { return install_; }
  // Held by a running preparation; only ever tried without waiting.
  const std::shared_ptr<std::mutex>& lock() const { return lock_; }
  // Cancelled once an update has been handed to the update helper; the agent then stops.
  const runtime::CancellationToken& cancel() const { return cancel_; }

 private:
  Updater(std::optional<std::filesystem::path> install, Config config)
      : install_(std::move(install)),
        config_(std::make_shared<const Config>(std::move(config))),
        lock_(std::make_shared<std::mutex>()) {}

  std::optional<std::filesystem::path> install_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<std::mutex> lock_;
  runtime::CancellationToken cancel_;
};

// The bundle that may be replaced, given the running executable's path: only
// an intact bundle whose executable, web folder and data directory are where
// the update helper expects them.
std::optional<std::filesystem::path> installed_bundle(const std::filesystem::path& executable,
                                                      const std::filesystem::path& web_dir,
                                                      const std::filesystem::path& data_dir,
                                                      uint16_t http_port);

}  // namespace updates
