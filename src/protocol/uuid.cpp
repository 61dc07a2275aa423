/*
 * Parses UUID text in several forms, checks canonical text, formats 16 bytes as canonical text and
 * makes random version 4 UUIDs. read_uuid chooses a form by length and delimiters, then passes the
 * 32 or 36 digit characters to read_digits with their offset, so errors report positions in the
 * caller's text. uuid_from_text is a separate, stricter parser that takes only lowercase
 * hyphenated text, and new_uuid formats the bytes of new_uuid_bytes with uuid_to_text.
 */
#include "protocol/uuid.hpp"

#include <openssl/rand.h>

#include "protocol/error.hpp"

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Hyphen positions of the 36-character 8-4-4-4-12 form.
bool hyphen_at(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int any_case_hex(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return hex_value(c);
}

// Renders a character for an error message, writing control and non-ASCII bytes as \xHH.
std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7f) {
    constexpr char kDigits[] = "0123456789abcdef";
    return std::string("\\x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
  }
  return std::string(1, c);
}

// The 32 digits of a bare or hyphenated form; `base` is where `digits` starts
// in the text the caller was given, for the messages.
Uuid read_digits(std::string_view digits, size_t base) {
  // Only the 36-character form has hyphens, and 32 digits are all hex. Each pair of digits fills
  // one byte with the first as the high nibble, so "3f" gives 0x3F.
  const bool hyphenated = digits.size() == 36;
  Uuid out{};
  size_t byte = 0;
  int high = -1;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    // base shifts the reported position: in the brace form base is 1, so a wrong character where
    // the hyphen at index 8 belongs is reported at position 9.
    if (hyphenated && hyphen_at(i)) {
      if (c != '-')
        throw tavorin::Error("invalid UUID group at position " + std::to_string(base + i));
      continue;
    }
    const int v = any_case_hex(c);
    if (v < 0) {
      throw tavorin::Error("invalid UUID character '" + describe(c) + "' at position " +
                           std::to_string(base + i));
    }
    if (high < 0) {
      high = v;
    } else {
      out[byte++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

}  // namespace

Uuid read_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 38 is the 36-character form inside braces; the URN length is the 9-character prefix plus 36.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return read_digits(text.substr(1, 36), 1);
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return read_digits(text.substr(kUrn.size()), kUrn.size());
  // A 36-character text with misplaced hyphens passes this length test and fails in read_digits.
  if (text.size() == 32 || text.size() == 36) return read_digits(text, 0);
  throw tavorin::Error("invalid UUID length: found " + std::to_string(text.size()) + " characters");
}

bool is_uuid_text(std::string_view text) {
  try {
    read_uuid(text);
    return true;
  } catch (const tavorin::Error&) {
    return false;
  }
}

std::string uuid_to_text(const Uuid& bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<Uuid> uuid_from_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    // Hex pairs start at 0, 2, 4, 6, 9, 11, 14, 16, 19, 21 and 24 to 34, so text[i + 1] stays
    // within the 36 characters.
    if (hyphen_at(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // hex_value takes lowercase only, so any uppercase digit gives nullopt.
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Uuid new_uuid_bytes() {
  Uuid out{};
  // RAND_bytes reports success with 1; any other result becomes an error, and the buffer is not
  // used.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw tavorin::Error("secure random source failed");
  }
  // In text, byte 6 is characters 14 and 15, so character 14 is always 4; the top bits 10 of byte
  // 8 make character 19 one of 8, 9, a or b.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC variant
  return out;
}

std::string new_uuid() {
  return uuid_to_text(new_uuid_bytes());
}

}  // namespace protocol
