#include "protocol/ids.hpp"

#include <array>

#include "protocol/text.hpp"

namespace protocol {

int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() {
  return ms_since_epoch(std::chrono::system_clock::now());
}

bool valid_id(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

constexpr size_t kMaxChars = 120;
constexpr size_t kMaxBytes = 180;

// The bidirectional formatting characters: kept, they reorder what a file
// manager shows, so "\u202Etxt.exe" would look like "exe.txt".
bool bidi_format(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Earlier releases kept the bidirectional formatting characters (`bidi`).
enum class Bidi { dropped, kept };

bool forbidden(char32_t cp, Bidi bidi) {
  switch (cp) {
    case '/':
    case '\\':
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return text::is_control(cp) || (bidi == Bidi::dropped && bidi_format(cp));
  }
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Only ASCII upper-casing is needed for the reserved-stem test: under full
// Unicode case mapping the only non-ASCII characters whose upper case is all
// ASCII are U+0131 (I), U+017F (S) and the ligatures U+FB00-U+FB06 (FF, FI,
// FL, FFI, FFL, ST, ST). None of CON, PRN, AUX, NUL, COMn or LPTn can be
// spelled with them, so a stem with any non-ASCII character is never reserved.
bool reserved_stem(std::string_view stem) {
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

std::string safe_name_with(std::string_view name, Bidi bidi) {
  std::string kept;
  size_t count = 0;
  const std::string clean = text::sanitize_utf8(name);
  size_t pos = 0;
  while (pos < clean.size() && count < kMaxChars) {
    const size_t start = pos;
    const char32_t cp = *text::decode(clean, pos);
    if (forbidden(cp, bidi)) continue;
    kept.append(clean, start, pos - start);
    ++count;
  }
  while (kept.size() > kMaxBytes) {
    size_t last = kept.size() - 1;
    while ((static_cast<unsigned char>(kept[last]) & 0xC0) == 0x80) --last;
    kept.resize(last);
  }
  std::string_view t = text::trim_white_space(kept);
  t = trim_dots(t);
  t = text::trim_white_space(t);
  if (t.empty()) return "download";
  const std::string_view stem = t.substr(0, t.find('.'));
  if (reserved_stem(stem)) return "download";
  return std::string(t);
}

std::string published_with(std::string_view transfer_id, std::string_view name, Bidi bidi) {
  std::string published(transfer_id);
  published += '-';
  published += safe_name_with(name, bidi);
  return published;
}

}  // namespace

std::string safe_name(std::string_view name) {
  return safe_name_with(name, Bidi::dropped);
}

std::string published_name(std::string_view transfer_id, std::string_view name) {
  return published_with(transfer_id, name, Bidi::dropped);
}

std::string earlier_published_name(std::string_view transfer_id, std::string_view name) {
  return published_with(transfer_id, name, Bidi::kept);
}

}  // namespace protocol
