#pragma once
// The one handle through which the agent reaches the update machinery. Copies
// are cheap and share the preparation lock and the hand-off token.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/updates/release.hpp"
#include "agent/upgrade/config.hpp"
#include "runtime/cancellation.hpp"

namespace updates {

class Updater {
 public:
  // Never fails: any failed test or I/O error only leaves the installation
  // unsupported. `http_port` is the configured port, not the bound one.
  // `config` says where releases are looked for (Config::built_in() in the product).
  // `agent_args` are the agent's own arguments (argv[1..], byte for byte),
  // which the update helper passes to the agents it starts.
  static Updater create(const std::filesystem::path& web_dir, const std::filesystem::path& data_dir,
                        uint16_t http_port, upgrade::Config config,
                        std::vector<std::string> agent_args = {});
  // An updater for a given installation, without the installation test (tests).
  static Updater for_install(std::optional<std::filesystem::path> install, upgrade::Config config,
                             std::vector<std::string> agent_args = {});

  // Whether the release site offers a newer version. An installation that
  // cannot replace itself answers unsupported without any request. Blocking;
  // fails with the errors of updates::latest.
  Update check() const;

  // Downloads, unpacks and verifies `version` (which must still be the newest
  // release), stages it beside the installed bundle with a copy of the
  // helper source and "job.json", starts the update helper and waits for its
  // "ready"; then fires cancel(). Blocking: run it on the blocking pool.
  // Every failure after the staging folder exists deletes it. Errors, besides
  // those of updates::latest, Release::download, upgrade::extract and I/O:
  //   "update already in progress"            another preparation holds lock()
  //   "update already handed off"             cancel() has fired
  //   "installation does not support updates"
  //   "no update available", "the available update has changed"
  //   "installation has no parent"
  //   "release layout is invalid"             no executable or web index.html
  //   "job text is not valid UTF-8: <member>"
  //   "Tavorin process stopped before it was ready",
  //   "Tavorin process did not become ready"  (the helper is killed)
  void prepare(std::string_view version, const std::filesystem::path& data_dir,
               const std::string& origin) const;

  // The installed "Tavorin.app" bundle when this installation can replace itself.
  const std::optional<std::filesystem::path>& install() const { return install_; }
  // Held by a running preparation; only ever tried without waiting.
  const std::shared_ptr<std::mutex>& lock() const { return lock_; }
  // Cancelled once an update has been handed to the update helper; the agent then stops.
  const runtime::CancellationToken& cancel() const { return cancel_; }
  // The agent stops: a running check or preparation ends within about a
  // second of its request's wait ("GET <url>: stopped"), one that starts
  // later at its first request. A preparation that ends so deletes its
  // staging folder, as on any failure.
  void stop() const { stopping_->store(true); }

 private:
  Updater(std::optional<std::filesystem::path> install, upgrade::Config config,
          std::vector<std::string> agent_args)
      : install_(std::move(install)),
        config_(std::make_shared<const upgrade::Config>(std::move(config))),
        agent_args_(std::make_shared<const std::vector<std::string>>(std::move(agent_args))),
        lock_(std::make_shared<std::mutex>()),
        stopping_(std::make_shared<std::atomic<bool>>(false)) {}

  std::optional<std::filesystem::path> install_;
  std::shared_ptr<const upgrade::Config> config_;
  std::shared_ptr<const std::vector<std::string>> agent_args_;
  std::shared_ptr<std::mutex> lock_;
  runtime::CancellationToken cancel_;
  std::shared_ptr<std::atomic<bool>> stopping_;
};

// The bundle that may be replaced, given the running executable's path: only
// an intact bundle whose executable, web folder and data directory are where
// the update helper expects them.
std::optional<std::filesystem::path> installed_bundle(const std::filesystem::path& executable,
                                                      const std::filesystem::path& web_dir,
                                                      const std::filesystem::path& data_dir,
                                                      uint16_t http_port);

}  // namespace updates
