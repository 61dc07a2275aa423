#pragma once
// Release versions: Semantic Versioning 2.0.0 narrowed to what this product
// publishes, "MAJOR.MINOR.PATCH" with an optional "-preview.N".
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace updates {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // The digits after "preview."; empty for a release without a pre-release part.
  std::string preview;

  // "MAJOR.MINOR.PATCH", then "-preview.N" when there is one.
  std::string text() const;
  // Semantic Versioning precedence: a release ranks above its previews;
  // preview numbers compare as numbers of any length.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const = default;
};

// Parses a version text. Text that is not a semantic version throws the
// parser's own error ("invalid version: ..."); a semantic version with build
// metadata or any pre-release part other than "preview." and digits throws
// "unsupported release version".
Version parse_version(std::string_view text);

}  // namespace updates
