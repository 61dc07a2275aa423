#include "transport/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/error.hpp"

namespace {

struct Case {
  std::string text;
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty when the text decodes
};

TEST(DecodeHex, Table) {
  const Case cases[] = {
      {"", {}, ""},
      {"00ff7a", {0x00, 0xff, 0x7a}, ""},
      {"ABcdEF", {0xab, 0xcd, 0xef}, ""},
      {"abc", {}, "odd number of hex digits"},
      {"0g", {}, "invalid hex character at position 1"},
      // A bad digit is named even when the length is odd too.
      {"12 45", {}, "invalid hex character at position 2"},
      {"0x12", {}, "invalid hex character at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    try {
      EXPECT_EQ(transport::crypto::decode_hex(c.text), c.bytes);
      EXPECT_EQ(c.error, "");
    } catch (const tavorin::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

}  // namespace
