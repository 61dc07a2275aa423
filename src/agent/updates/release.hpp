#pragma once
// The release check and the package download. Both block their thread (name
// lookups, requests, file writes, a sync): run them on the blocking pool.
// Each call builds its own clients; nothing is cached between calls.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/durable.hpp"
#include "agent/updates/version.hpp"
#include "agent/upgrade/client.hpp"
#include "agent/upgrade/config.hpp"
#include "agent/upgrade/target.hpp"

namespace updates {

// Set when the agent stops: the requests given it end within about a second
// with the client's "stopped" (client.hpp). Empty: never stopped.
using Stop = std::shared_ptr<const std::atomic<bool>>;

// The largest package a release may publish (256 MiB).
inline constexpr uint64_t max_package_size = 268'435'456;

// A release newer than the running agent.
struct Release {
  Version version;
  std::string_view target = upgrade::target;

  // "v" and the version's text, e.g. "v0.3.0-preview.2".
  std::string tag() const;
  // "Tavorin-0.3.0-<target>.zip": the pre-release part is not in the name,
  // the tag in the download path tells packages apart.
  std::string package_name() const;

  // Fetches the release metadata (size and SHA-256 of the package), then the
  // package into `destination` (open and empty), counting and hashing as it
  // is written, and syncs it. On failure the file may hold part of the
  // package. Errors, besides the client's, the JSON reader's and I/O errors:
  //   "unexpected release status"          metadata answered a 2xx other than 200
  //   "release is not published"           other tag, a draft, no publication time
  //   "release package is missing"         no asset with the package name
  //   "invalid release package"            the name twice, state not "uploaded",
  //                                        size 0 or over max_package_size
  //   "release package digest is missing"  digest absent or not "sha256:..."
  //   the hex decoder's error              odd count or a non-hex digit
  //   "invalid package digest"             not 32 bytes once decoded
  //   "unexpected package status"          package answered a 2xx other than 200
  //   and the errors of PackageSink.
  void download(const upgrade::Config& config, const files::File& destination,
                Stop stop = {}) const;
};

// The newest release when it is newer than the running agent, or nothing.
// Errors, besides the client's and the JSON reader's:
//   "unexpected release status"   a 2xx other than 200
//   "missing release tag prefix"  the tag is empty or does not start with "v"
//   the errors of parse_version.
std::optional<Release> latest(const upgrade::Config& config, Stop stop = {});

// The client of the package download: no redirects, the package time-out.
upgrade::Client http(const upgrade::Config& config, Stop stop = {});

// The answer of a release check.
struct Update {
  enum class Status { current, available, unsupported };
  Status status = Status::current;
  std::string version{};  // set when available

  // {"status":"current"}, {"status":"available","version":"..."} or {"status":"unsupported"}.
  std::string json() const;
  // For logs only: "Current", "Available(0.3.0)" or "Unsupported".
  std::string debug() const;
  bool operator==(const Update&) const = default;
};

}  // namespace updates
