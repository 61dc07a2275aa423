/*
 * Tests protocol::json on its own. parse turns text into a Value tree of kind, text, items and
 * members, and refuses bad text with a syntax-category Error whose message ends in a line and
 * column. read_u64 and read_i64 convert a parsed number exactly or raise a data-category Error.
 * write_string and Writer produce text that parse reads back.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace protocol::json;

namespace {

// Every refusal must carry the syntax category; what() includes the position.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.category(), Category::syntax) << text;
    return e.what();
  }
  return "no error";
}

// Wraps inner in levels brackets, so nested(2) is "[[1]]".
std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += '[';
  s += inner;
  for (int i = 0; i < levels; ++i) s += ']';
  return s;
}

}  // namespace

// Columns count characters consumed. "01" stops after the 0, so the 1 is trailing at column 2, and
// an empty text reports column 0 since nothing was read. A byte-order mark and a form feed are not
// whitespace to this reader.
TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1}\n", "no error"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\n  x", "trailing characters at line 2 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // no BOM, no other whitespace
      {"\f1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.message) << c.text;
  }
}

// 127 nested arrays parse, and the 128th bracket fails at column 128. A million brackets fail at
// that same column, so parsing stops at the limit instead of reading on.
TEST(JsonParse, DepthLimitAppliesEverywhere) {
  EXPECT_EQ(parse_error(nested(127)), "no error");
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // A hostile text far beyond the limit fails cleanly instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, StringsDecodeExactly) {
  Value v = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u0000x", "\ud83d\ude00", "é"])");
  ASSERT_EQ(v.items.size(), 4u);
  EXPECT_EQ(v.items[0].text, "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(v.items[1].text, std::string("\0x", 2));
  EXPECT_EQ(v.items[2].text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(v.items[3].text, "é");
}

// Members stay in text order and a repeated key keeps both entries; the Control reader decides
// what a duplicate means.
TEST(JsonParse, ObjectsKeepOrderAndDuplicates) {
  Value v = parse(R"({"b":1,"a":2,"b":null})");
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[2].value.kind, Kind::null);
}

// Integers are judged from their text. -0 reads as 0 even for u64, and each type takes exactly its
// own range. A fraction or exponent, even 1.0, or a quoted number is refused by type.
TEST(JsonRead, IntegersAreExact) {
  struct Case {
    std::string text;
    std::string u64;  // result or error
    std::string i64;
  } cases[] = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64",
       "invalid value: integer `18446744073709551616`, expected i64"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64",
       "-9223372036854775808"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected i64"},
      {"1e3", "invalid type: floating point `1e3`, expected u64",
       "invalid type: floating point `1e3`, expected i64"},
      {"\"1\"", "invalid type: string \"1\", expected u64",
       "invalid type: string \"1\", expected i64"},
  };
  // Each reader is tried separately so both outcomes are recorded per case; only the u64 branch
  // checks the category.
  for (const auto& c : cases) {
    Value v = parse(c.text);
    std::string got_u, got_i;
    try {
      got_u = std::to_string(read_u64(v));
    } catch (const Error& e) {
      got_u = e.bare();
      EXPECT_EQ(e.category(), Category::data);
    }
    try {
      got_i = std::to_string(read_i64(v));
    } catch (const Error& e) {
      got_i = e.bare();
    }
    EXPECT_EQ(got_u, c.u64) << c.text;
    EXPECT_EQ(got_i, c.i64) << c.text;
  }
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The explicit length 21 keeps the embedded zero byte. Only the quote, backslash and bytes below
  // 0x20 are escaped, with short forms where JSON has them; '/', 0x7F and multi-byte UTF-8 pass
  // through raw.
  write_string(out, std::string("q\"b\\s/\b\t\n\f\r\x1f\x01\x7f\0é\xF0\x9F\x98\x80", 21));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u001f\\u0001\x7f\\u0000é\xF0\x9F\x98\x80\"");
}

// Calls chain. The Writer puts commas between siblings and none after a key, and an empty object
// writes as {}.
TEST(JsonWrite, WriterPlacesCommas) {
  Writer w;
  w.begin_object().key("a").begin_array().u64(1).i64(-2).null().end_array();
  w.key("b").begin_object().end_object().key("c").boolean(false).end_object();
  EXPECT_EQ(w.str(), R"({"a":[1,-2,null],"b":{},"c":false})");
}

TEST(JsonWrite, RoundTripsArbitraryStrings) {
  // Every byte value below 0x80 and some multi-byte characters survive write then read.
  std::string s;
  // Every value below 0x80, including U+0000 and each control, followed by multi-byte characters.
  for (int c = 0; c < 0x80; ++c) s += static_cast<char>(c);
  s += "é€\xF0\x9F\x98\x80";
  std::string text;
  write_string(text, s);
  EXPECT_EQ(parse(text).text, s);
}
