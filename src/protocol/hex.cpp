/*
 * Turns hex text into bytes, one byte per pair of digits, computed as the first digit times 16
 * plus the second. For example, "Af" gives 10 * 16 + 15 = 175.
 */
#include "protocol/hex.hpp"

#include <string>

#include "protocol/error.hpp"

namespace protocol {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> decode_hex(std::string_view text) {
  // Characters are checked before the length, so "0g1" reports position 1 rather than an odd digit
  // count.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit(text[i]) < 0)
      throw tavorin::Error("invalid hex character at position " + std::to_string(i));
  }
  if (text.size() % 2 != 0) throw tavorin::Error("odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
  return bytes;
}

}  // namespace protocol
