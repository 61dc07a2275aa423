/*
 * Tests the UUID writer and two readers. uuid_from_text accepts only the lower-case, hyphenated
 * 36-character text and yields empty otherwise. read_uuid and is_uuid_text also accept upper case,
 * unhyphenated, braced and urn:uuid: forms, and read_uuid names the length, character or group
 * that is wrong. new_uuid is checked for its version and variant digits and for no repeats across
 * 1000 draws.
 */
#include "protocol/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/error.hpp"

using namespace protocol;

TEST(Uuid, TextOfAnySixteenBytes) {
  Uuid counting{};
  // Byte i holds i*17, so bytes run 0x00, 0x11 … 0xff. This shows the bytes are written in order
  // with the high nibble first.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(uuid_to_text(counting), "00112233-4455-6677-8899-aabbccddeeff");
  Uuid ones;
  ones.fill(0xff);
  EXPECT_EQ(uuid_to_text(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(uuid_from_text(uuid_to_text(counting)), counting);
  EXPECT_EQ(uuid_to_text(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, OnlyTheCanonicalTextReads) {
  const char* refused[] = {
      "",
      "123E4567-e89b-42d3-a456-426614174000",    // upper case
      "123e4567e89b42d3a456426614174000",        // no hyphens
      "{123e4567-e89b-42d3-a456-426614174000}",  // braces
      "123e4567-e89b-42d3-a456-42661417400",     // short
      "123e4567-e89b-42d3-a456-4266141740000",   // long
      "123e4567-e89b-42d3-a4564-26614174000",    // hyphen moved
      "123e4567-e89b-42d3-a456-42661417400g",    // not hex
      "123e4567-e89b-42d3-a456-4266141740-0",    // hyphen in place of a digit
      "123e4567+e89b-42d3-a456-426614174000",
      " 123e4567-e89b-42d3-a456-42661417400",
  };
  for (const char* text : refused) EXPECT_FALSE(uuid_from_text(text).has_value()) << text;
  const auto bytes = uuid_from_text("123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(bytes.has_value());
  // Bytes follow the text order with hyphens skipped: byte 8 is the first pair after the third
  // hyphen, "a4".
  EXPECT_EQ((*bytes)[0], 0x12);
  EXPECT_EQ((*bytes)[15], 0x00);
  EXPECT_EQ((*bytes)[8], 0xa4);
}

TEST(Uuid, NewOnesAreRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid();
    ASSERT_TRUE(uuid_from_text(id).has_value()) << id;
    // Index 14 must be the version digit 4, and index 19 the variant digit, one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, ReaderAcceptsEveryCommonFormAndNamesWhatIsWrong) {
  const Uuid expected = *uuid_from_text("123e4567-e89b-42d3-a456-426614174000");
  const char* accepted[] = {
      "123e4567-e89b-42d3-a456-426614174000",
      "123E4567-E89B-42D3-A456-426614174000",
      "123e4567e89b42d3a456426614174000",
      "{123e4567-e89b-42d3-a456-426614174000}",
      "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
  };
  for (const char* text : accepted) {
    EXPECT_TRUE(is_uuid_text(text)) << text;
    EXPECT_EQ(read_uuid(text), expected) << text;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions are zero-based indexes into the whole text. In "a4564" a digit sits at index 23
  // where a hyphen belongs, and the space is at index 8. With the 9-character urn prefix, the
  // newline lands at index 44 and is shown as '\x0a'. Braces around the unhyphenated form give 34
  // characters, which is a length error.
  const Case refused[] = {
      {"", "invalid UUID length: found 0 characters"},
      {"x", "invalid UUID length: found 1 characters"},
      {"123e4567-e89b-42d3-a456-42661417400", "invalid UUID length: found 35 characters"},
      {"123e4567-e89b-42d3-a456-42661417400g", "invalid UUID character 'g' at position 35"},
      {"123e4567-e89b-42d3-a4564-26614174000", "invalid UUID group at position 23"},
      {"{123e4567e89b42d3a456426614174000}", "invalid UUID length: found 34 characters"},
      {"urn:uuid:123e4567-e89b-42d3-a456-42661417400\n",
       "invalid UUID character '\\x0a' at position 44"},
      {"123e4567 e89b-42d3-a456-426614174000", "invalid UUID group at position 8"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(is_uuid_text(c.text)) << c.text;
    try {
      read_uuid(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const tavorin::Error& e) {
      // A refusal throws a tavorin::Error whose message() must match exactly, unlike the prefix
      // match used for JSON errors.
      EXPECT_EQ(e.message(), c.error) << c.text;
    }
  }
}
