#pragma once
// Unpacking of an update package. libarchive only reads the zip; every entry
// is written by this module through descriptors of the destination folder
// (mkdirat, openat with O_NOFOLLOW|O_EXCL, symlinkat), never by path and never
// after a chdir, so nothing is written outside the destination, through a
// link or into a device, and the disk is never filled past the limits.
// Memory stays within a few bytes per entry besides the names of the links,
// whatever the package holds: no target and no other name outlives its entry.
// Blocking: run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace upgrade {

struct ExtractLimits {
  // Entries read, and every folder that a path makes on the way besides.
  uint64_t entries = 65'536;
  // Inflated file data and link targets, all entries together.
  uint64_t bytes = 1'073'741'824;
  // An entry name's length, and the parts of its path; a bundle's paths stay
  // far within both, and the walks over the unpacked tree stay short.
  size_t name_bytes = 1'024;
  size_t depth = 32;
  // A link target's length: a bundle's links are short relative paths.
  size_t link_bytes = 1'024;
};

// Where a package holds the bundle: "linux-<target>/Tavorin.app".
std::filesystem::path package_bundle();

// Unpacks the zip `package` into `destination` (created with mode 0755 when
// missing; it should be empty) and gives destination / package_bundle(),
// which this does not check. Folders get mode 0755, files their permission
// bits (& 0777); links are made as they come and nothing is opened through
// one, and each is resolved beneath the destination once all are made.
//
// Throws the I/O error when the package or the destination cannot be opened,
// and "could not extract update" over the reason when the archive cannot be
// read, or holds: a name that is empty, absolute, has an empty (save a
// folder's final "/"), "." or ".." part or a backslash; a name twice; a hard
// link, device, FIFO or socket; a link that is absolute or leads out of the
// destination; a name longer than `limits.name_bytes` or with more parts than
// `limits.depth`; a link target longer than `limits.link_bytes` ("link target
// longer than 1024 bytes", refused as its entry is read); more entries
// (folders made on the way counted) or inflated bytes and link targets than
// `limits`; an entry opened through a link. On failure the destination may hold part of the
// package.
std::filesystem::path unpack(const std::filesystem::path& package,
                             const std::filesystem::path& destination, ExtractLimits limits = {});

// Unpacks `package` into `destination` and checks the code signature of the
// bundle in it (signature.hpp) with the release key `public_key_hex`. Gives
// the bundle's path; throws the errors of unpack, or "Mac update signature is
// invalid" over the reason (also when the package holds no bundle folder).
std::filesystem::path extract(const std::filesystem::path& package,
                              const std::filesystem::path& destination,
                              std::string_view public_key_hex, ExtractLimits limits = {});

}  // namespace upgrade
