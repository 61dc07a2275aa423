#include "protocol/ids.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/text.hpp"

using namespace protocol;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(NowMs, FloorsAndNeverNegative) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch - hours(24 * 365)), 0);
  EXPECT_EQ(
      ms_since_epoch(epoch + duration_cast<system_clock::duration>(nanoseconds(1'999'999'999))),
      1999);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(ValidId, Table) {
  EXPECT_TRUE(valid_id(std::string(64, '0')));
  EXPECT_TRUE(valid_id("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(valid_id(std::string(63, '0')));
  EXPECT_FALSE(valid_id(std::string(65, '0')));
  EXPECT_FALSE(valid_id(std::string(63, '0') + "A"));
  EXPECT_FALSE(valid_id(std::string(63, '0') + "g"));
  EXPECT_FALSE(valid_id(""));
}

TEST(SafeName, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "download"},
      {"...", "download"},
      {"   ", "download"},
      {"///", "download"},
      {"report.pdf", "report.pdf"},
      {"  report.pdf  ", "report.pdf"},
      {".hidden", "hidden"},
      {"file.", "file"},
      {" . a . ", "a"},
      {"a/b\\c<d>e:f\"g|h?i*j", "abcdefghij"},
      {"a\nb\xC2\x85"
       "c\x7f"
       "d\xC2\x9F",
       "abcd"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\x83", "name"},  // Unicode white space, not only ASCII
      {"con", "download"},
      {"CON", "download"},
      {"Con.txt", "download"},
      {"nul.tar.gz", "download"},
      {"aux.", "download"},
      {"lpt9.log", "download"},
      {"COM0.txt", "COM0.txt"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"CON .txt", "CON .txt"},
      {"LPT", "LPT"},
      {"\xC4\xB1.txt", "\xC4\xB1.txt"},  // dotless i is not a reserved letter
      {". .. .", ".."},                  // kept: callers always prefix the name
      {". . .", "."},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 becomes U+FFFD
      {repeat("\x01", 60) + "x.txt", "x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.out) << c.in;
}

// Bidirectional formatting characters go, so no name shows another extension.
TEST(SafeName, DropsBidirectionalFormatting) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xE2\x80\xAEtxt.exe", "txt.exe"},  // U+202E
      {"a\xD8\x9C"
       "b\xE2\x80\x8E"
       "c\xE2\x80\x8F"
       "d",
       "abcd"},  // U+061C, U+200E, U+200F
      {"a\xE2\x80\xAA"
       "b\xE2\x80\xAB"
       "c\xE2\x80\xAC"
       "d\xE2\x80\xAD"
       "e",
       "abcde"},  // U+202A-U+202D
      {"a\xE2\x81\xA6"
       "b\xE2\x81\xA7"
       "c\xE2\x81\xA8"
       "d\xE2\x81\xA9"
       "e",
       "abcde"},  // U+2066-U+2069
      {"\xE2\x80\x8E report.pdf \xE2\x81\xA9", "report.pdf"},  // dropped before the trims
      {repeat("\xE2\x80\xAE", 130) + "x.txt", "x.txt"},         // and not counted
      {"a\xE2\x80\x8D"
       "b\xE2\x80\xB0",
       "a\xE2\x80\x8D"
       "b\xE2\x80\xB0"},  // neighbours (U+200D, U+2030) stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_name(c.in), c.out) << c.in;
    // A stored name passed again gives itself.
    EXPECT_EQ(safe_name(c.out), c.out) << c.in;
  }
}

// Files received while safe names kept the bidirectional formatting
// characters were published under that form; the stored name (itself such a
// safe name) gives it back, and a name without them gives the published name.
TEST(SafeName, EarlierPublishedNameKeepsBidirectionalFormatting) {
  const std::string id = "00000000-0000-4000-8000-000000000001";
  struct Case {
    std::string stored;
    std::string earlier;
  } cases[] = {
      {"\xE2\x80\xAEtxt.exe", id + "-\xE2\x80\xAEtxt.exe"},
      {"\xE2\x81\xA6", id + "-\xE2\x81\xA6"},  // "download" today
      {"report.pdf", id + "-report.pdf"},
      {"a/b\x01.txt", id + "-ab.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(earlier_published_name(id, c.stored), c.earlier) << c.stored;
  }
  EXPECT_EQ(published_name(id, "\xE2\x81\xA6"), id + "-download");
  EXPECT_EQ(earlier_published_name(id, "report.pdf"), published_name(id, "report.pdf"));
}

TEST(SafeName, LengthLimits) {
  EXPECT_EQ(safe_name(repeat("a", 200)), repeat("a", 120));
  EXPECT_EQ(safe_name(repeat("\xC3\xA9", 200)), repeat("\xC3\xA9", 90));
  EXPECT_EQ(safe_name(repeat("\xE2\x82\xAC", 200)), repeat("\xE2\x82\xAC", 60));
  EXPECT_EQ(safe_name(repeat("\xF0\x9F\x98\x80", 200)), repeat("\xF0\x9F\x98\x80", 45));
  EXPECT_EQ(safe_name(repeat("a", 125) + ".txt"), repeat("a", 120));
  // Mixed widths: never a split character, never over 180 bytes.
  const std::string mixed = safe_name(repeat("a\xF0\x9F\x98\x80", 100));
  EXPECT_LE(mixed.size(), 180u);
  EXPECT_TRUE(text::valid_utf8(mixed));
}

// The published name can never climb out of the download folder, even when the
// safe form of the peer's name is "." or "..".
TEST(SafeName, PublishedNameStaysOneComponent) {
  EXPECT_EQ(published_name("t1", "../x"), "t1-" + safe_name("../x"));
  EXPECT_EQ(published_name("t1", ". .. ."), "t1-" + safe_name(". .. ."));
  EXPECT_EQ(published_name("t1", "a/b").find('/'), std::string::npos);
}

TEST(Text, WhiteSpaceAndControls) {
  EXPECT_EQ(text::trim_white_space("\xC2\x85 a b\t\xE2\x80\xA8"), "a b");
  EXPECT_EQ(text::trim_white_space("\xC2\xA0"), "");
  EXPECT_TRUE(text::has_control("a\xC2\x80"));
  EXPECT_FALSE(text::has_control("a\xC2\xA0"));
  EXPECT_EQ(text::count_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(text::sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one U+FFFD
  EXPECT_EQ(text::sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(text::valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(text::valid_utf8(std::string("\0", 1)));
}
