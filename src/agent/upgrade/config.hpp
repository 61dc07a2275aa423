#pragma once
// Where the updater looks for releases and how long it waits. The product
// always runs with `Config::built_in()`: the addresses are compiled in from
// the build's cache variables and no environment variable or file changes
// them. Tests hand their own `Config` to `updates::latest`,
// `Release::download` and `Updater::create`.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace upgrade {

struct Config {
  // The release site, without a trailing "/"; "/release.json" and the package
  // paths are appended.
  std::string release_base{};
  // The code-hosting API, without a trailing "/", and the repository whose
  // release metadata names the package's size and digest.
  std::string api_base{};
  std::string account{};
  std::string repository{};
  // The release key (64 hex digits of an Ed25519 public key) that signs every
  // bundle; empty fails every signature check.
  std::string public_key{};
  // Trusted roots in addition to the system store (tests only).
  std::optional<std::filesystem::path> ca_file{};
  // Whole-request limits, from the name lookup to the body's last byte.
  std::chrono::milliseconds index_timeout = std::chrono::seconds(8);
  std::chrono::milliseconds metadata_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds package_timeout = std::chrono::seconds(300);

  // The executable copied as the update helper (tests give a fake).
  std::filesystem::path helper_source = "/proc/self/exe";
  // How long the preparation waits for the helper's "ready".
  std::chrono::milliseconds ready_wait = std::chrono::seconds(5);
  // How long the helper waits for the old agent to let go of "agent.lock".
  std::chrono::milliseconds agent_lock_wait = std::chrono::seconds(25);
  // How long the helper waits for a started agent's health, counted from the
  // spawn, and the limit of each health request.
  std::chrono::milliseconds health_window = std::chrono::seconds(12);
  std::chrono::milliseconds health_request = std::chrono::milliseconds(500);

  // The build's configuration. Empty addresses (the default build) reach
  // nothing: every check then fails with the client's error.
  static Config built_in();
};

}  // namespace upgrade
