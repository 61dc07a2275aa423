/*
 * Tests updates::parse_version and version ordering. outcome maps each parse to its text, or to
 * "error: " plus the message, so a table row compares one string. The first table separates valid
 * semantic versions that are never published, reported as unsupported, from text that is not a
 * semantic version, reported with the parser's own message.
 */
#include "agent/updates/version.hpp"

#include <gtest/gtest.h>

#include "protocol/error.hpp"

namespace {

std::string outcome(std::string_view text) {
  try {
    return updates::parse_version(text).text();
  } catch (const tavorin::Error& e) {
    return "error: " + e.message();
  }
}

TEST(Version, ParsesOnlyWhatReleasesUse) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The major version accepts up to 18446744073709551615, the u64 maximum, and one more is out of
  // range. Only a pre-release of exactly preview.N is accepted, and any build metadata is
  // rejected. Error positions count from 0: the '_' in "0.2.0-preview_1" sits at index 13.
  const Case cases[] = {
      {"0.2.0-preview.6", "0.2.0-preview.6"},
      {"0.2.0", "0.2.0"},
      {"0.2.0-preview.10", "0.2.0-preview.10"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"0.3.0-preview.0", "0.3.0-preview.0"},
      // Valid semantic versions this product never publishes.
      {"0.3.0+build1", "error: unsupported release version"},
      {"0.3.0-preview.1+build1", "error: unsupported release version"},
      {"0.3.0-beta.1", "error: unsupported release version"},
      {"0.3.0-preview.1a", "error: unsupported release version"},
      {"0.3.0-preview", "error: unsupported release version"},
      {"0.3.0-preview.1.2", "error: unsupported release version"},
      // Not semantic versions at all: the parser's own errors.
      {"", "error: invalid version: empty text"},
      {"0.3", "error: invalid version: unexpected end while reading patch version"},
      {"0.3.0-preview.", "error: invalid version: empty identifier in pre-release"},
      {"0.2.0-preview.05", "error: invalid version: leading zero in pre-release"},
      {"01.2.0", "error: invalid version: leading zero in major version"},
      {"18446744073709551616.0.0", "error: invalid version: major version out of range"},
      {"0.2.0 ", "error: invalid version: unexpected character ' ' at position 5"},
      {" 0.2.0", "error: invalid version: unexpected character ' ' at position 0"},
      {"v0.2.0", "error: invalid version: unexpected character 'v' at position 0"},
      {"0.2.0-", "error: invalid version: empty identifier in pre-release"},
      {"0.2.0-preview..1", "error: invalid version: empty identifier in pre-release"},
      {"0.2.0+", "error: invalid version: empty identifier in build metadata"},
      {"0.2.0-preview_1", "error: invalid version: unexpected character '_' at position 13"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each pair ascends.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"0.2.0-preview.5", "0.2.0-preview.6"},
      {"0.2.0-preview.9", "0.2.0-preview.10"},
      {"0.2.0-preview.18446744073709551615", "0.2.0-preview.18446744073709551616000"},
      {"0.2.0-preview.99", "0.2.0"},
      {"0.2.0", "0.2.1"},
      {"0.9.9", "0.10.0"},
      {"0.3.0", "1.0.0"},
  };
  for (const auto& [low, high] : pairs) {
    const auto a = updates::parse_version(low);
    const auto b = updates::parse_version(high);
    EXPECT_LT(a, b) << low << " < " << high;
    EXPECT_GT(b, a) << high << " > " << low;
    // Parsing the same text twice gives equal values.
    EXPECT_EQ(a, updates::parse_version(low));
  }
}

}  // namespace
