/*
 * Decides whether the running agent can replace itself, and answers release checks.
 * installed_bundle tests step by step that the canonical executable sits at the expected place
 * inside a bundle whose web folder matches and whose data directory lies outside it. create feeds
 * it the running executable's path. check asks latest only when that test produced an
 * installation.
 */
#include "agent/updates/updater.hpp"

#include <system_error>

namespace updates {

namespace fs = std::filesystem;

namespace {

// Compares whole path elements, so /a/bc does not start with /a/b; the comparison is lexical and
// resolves no links.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> installed_bundle(const fs::path& executable, const fs::path& web_dir,
                                         const fs::path& data_dir, uint16_t http_port) {
  // The helper restarts the agent at the same origin; an ephemeral port cannot be found again.
  if (http_port == 0) return std::nullopt;
  std::error_code ec;
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  // The executable is Contents/MacOS/tavorin-agent inside the bundle.
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // The parent_path of a root is the root itself, so an equal pair means the path ran out of
  // elements before reaching the bundle.
  if (exe == macos || macos == contents || contents == bundle || bundle.empty())
    return std::nullopt;
  if (bundle.filename() != "Tavorin.app") return std::nullopt;
  if (!fs::is_regular_file(bundle / "Contents" / "Info.plist", ec)) return std::nullopt;
  const fs::path canonical_bundle = fs::canonical(bundle, ec);
  if (ec) return std::nullopt;
  if (exe != canonical_bundle / "Contents" / "MacOS" / "tavorin-agent") return std::nullopt;
  const fs::path web = fs::canonical(web_dir, ec);
  if (ec || web != canonical_bundle / "Contents" / "Resources" / "web") return std::nullopt;
  if (starts_with(data_dir, canonical_bundle)) return std::nullopt;
  return bundle;
}

Updater Updater::for_install(std::optional<fs::path> install, upgrade::Config config,
                             std::vector<std::string> agent_args) {
  return Updater(std::move(install), std::move(config), std::move(agent_args));
}

Updater Updater::create(const fs::path& web_dir, const fs::path& data_dir, uint16_t http_port,
                        upgrade::Config config, std::vector<std::string> agent_args) {
  std::optional<fs::path> install;
  // Port 0 skips the test entirely, as installed_bundle would refuse it anyway. A failed link read
  // leaves install empty.
  if (http_port != 0) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) install = installed_bundle(exe, web_dir, data_dir, http_port);
  }
  return Updater(std::move(install), std::move(config), std::move(agent_args));
}

Update Updater::check() const {
  if (!install_) return {.status = Update::Status::unsupported};
  const std::optional<Release> release = latest(*config_, stopping_);
  if (!release) return {.status = Update::Status::current};
  return {.status = Update::Status::available, .version = release->version.text()};
}

}  // namespace updates
