#include "protocol/text.hpp"

#include <cstdio>

namespace protocol::text {

// The lead byte picks the sequence length and the bits kept from it: C3 A9 gives need 1 and cp
// 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is U+00E9, and pos advances by 2. Lead bytes C0, C1
// and F5-FF are rejected outright, as are stray continuation bytes 80-BF.
std::optional<char32_t> decode(std::string_view s, size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  // s.size() - pos counts the lead byte too, so having at most need bytes left means the end of s
  // cuts the sequence off.
  if (s.size() - pos <= need) return std::nullopt;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    // Only the second byte has the narrowed range; every later byte may be any continuation byte
    // 80-BF.
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += need + 1;
  return cp;
}

// Picks the length from the value's size and spreads its bits over a lead byte and 6-bit
// continuation bytes, so U+00E9 gives C3 A9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Empty text is valid; the check stops at the first sequence decode rejects.
bool valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!decode(s, pos)) return false;
  }
  return true;
}

namespace {

// Length of the maximal prefix of an ill-formed sequence at `pos` that could
// start a well-formed one (at least 1), so each such prefix becomes one U+FFFD.
size_t invalid_length(std::string_view s, size_t pos) {
  // Repeats decode's range checks without building a value and counts the bytes that fit before
  // the first byte out of range or the end of s. E1 80 41 gives 2, so E1 80 becomes one U+FFFD and
  // 41 stays; E0 80 gives 1, because 80 is below E0's lower bound A0.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t len = 1;
  for (size_t i = 1; i <= need && pos + i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    ++len;
  }
  return len;
}

}  // namespace

// Valid sequences are copied byte for byte, and each invalid run becomes the three bytes of
// U+FFFD, so the output can be longer than the input and the reserve is only a starting size.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (decode(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      out += "\xEF\xBF\xBD";
      pos += invalid_length(s, pos);
    }
  }
  return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 counts as 1.
size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forwards.
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    auto cp = decode(s, next);
    if (!cp || !is_white_space(*cp)) break;
    start = next;
  }
  // Trailing: step back to each character's first byte.
  size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes, never past start, and accepts the character only if
    // decoding from there ends exactly at end. A trailing E3 80 80 decodes to U+3000 and moves end
    // back three bytes.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t probe = begin;
    auto cp = decode(s, probe);
    if (!cp || probe != end || !is_white_space(*cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// Bytes that decode rejects are skipped one at a time instead of ending the search.
bool has_control(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    auto cp = decode(s, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (is_control(*cp)) return true;
  }
  return false;
}

namespace {

bool hidden_from_reader(char32_t cp) {
  return is_control(cp) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, bool keep_line_breaks) {
  size_t pos = 0;
  while (pos < s.size()) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    // Printable ASCII is copied directly without decoding.
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(s[pos++]);
      continue;
    }
    const size_t start = pos;
    const std::optional<char32_t> cp = decode(s, pos);
    char code[16];
    // Only the first byte of a rejected sequence is escaped and the loop resumes at the next byte,
    // so E0 80 becomes \xe0 followed by \x80.
    if (!cp) {
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(byte));
      out += code;
      ++pos;
    } else if (!hidden_from_reader(*cp)) {
      out.append(s.substr(start, pos - start));
    } else if (*cp == '\n') {
      out += keep_line_breaks ? "\n" : "\\n";
    } else if (*cp == '\r') {
      out += "\\r";
    } else if (*cp == '\t') {
      out += "\\t";
    } else {
      std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(*cp));
      out += code;
    }
  }
}

std::string escaped(std::string_view s, bool keep_line_breaks) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, keep_line_breaks);
  return out;
}

}  // namespace protocol::text
