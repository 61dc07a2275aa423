/*
 * Parses and orders release versions. Parser walks the text once with a single position: it reads
 * the three numbers and the optional dot-separated pre-release and build identifiers, and it
 * reports the first fault by position. parse_version then narrows the grammar to plain releases
 * and "preview.N". operator<=> compares the numbers, ranks a release above its previews, and
 * compares preview digit strings by length first.
 */
#include "agent/updates/version.hpp"

#include <vector>

#include "protocol/error.hpp"

namespace updates {

using tavorin::Error;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

[[noreturn]] void invalid(const std::string& reason) {
  throw Error("invalid version: " + reason);
}

// A strict reader of the Semantic Versioning 2.0.0 grammar.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Overflow is caught before each multiply-add. Example: value 1844674407370955161 with digit 6
  // exceeds the bound (UINT64_MAX - 6) / 10 = 1844674407370955160, so 18446744073709551616 is
  // refused, while a final digit 5 passes.
  uint64_t number(const char* what) {
    const size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == start) missing(what);
    // Zero alone is allowed; "01" is not.
    if (pos_ - start > 1 && text_[start] == '0') invalid(std::string("leading zero in ") + what);
    uint64_t value = 0;
    for (size_t i = start; i < pos_; ++i) {
      const uint64_t digit = static_cast<uint64_t>(text_[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) invalid(std::string(what) + " out of range");
      value = value * 10 + digit;
    }
    return value;
  }

  void expect(char c, const char* after) {
    if (pos_ >= text_.size() || text_[pos_] != c) missing(after);
    ++pos_;
  }

  // Dot-separated identifiers up to the end or `stop`; numeric identifiers
  // must not have leading zeros unless `any_digits` (build metadata).
  std::vector<std::string_view> identifiers(const char* what, char stop, bool any_digits) {
    std::vector<std::string_view> out;
    for (;;) {
      const size_t start = pos_;
      bool numeric = true;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) {
        numeric = numeric && is_digit(text_[pos_]);
        ++pos_;
      }
      // Catches "1.0.0-", "1.0.0-a..b" and a trailing dot alike.
      if (pos_ == start) invalid(std::string("empty identifier in ") + what);
      const std::string_view id = text_.substr(start, pos_ - start);
      if (numeric && !any_digits && id.size() > 1 && id[0] == '0')
        invalid(std::string("leading zero in ") + what);
      out.push_back(id);
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      // At the end of the text or at stop, the list ends and the caller decides what follows.
      if (pos_ < text_.size() && text_[pos_] != stop) unexpected();
      return out;
    }
  }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool done() const { return pos_ == text_.size(); }
  [[noreturn]] void unexpected() const {
    invalid("unexpected character '" + std::string(1, text_[pos_]) + "' at position " +
            std::to_string(pos_));
  }

 private:
  [[noreturn]] void missing(const char* what) const {
    if (pos_ >= text_.size()) invalid(std::string("unexpected end while reading ") + what);
    unexpected();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!preview.empty()) out += "-preview." + preview;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // At least one preview is empty here. Both empty means equal; otherwise the one without a
  // preview is greater, since true ranks above false.
  if (preview.empty() || other.preview.empty()) return preview.empty() <=> other.preview.empty();
  // Digit strings without leading zeros: the longer is the larger number.
  if (auto c = preview.size() <=> other.preview.size(); c != 0) return c;
  // Equal lengths make digit order equal numeric order: "10" against "9" is settled by length,
  // "12" against "19" here.
  return preview.compare(other.preview) <=> 0;
}

Version parse_version(std::string_view text) {
  if (text.empty()) invalid("empty text");
  Parser p(text);
  Version v;
  v.major = p.number("major version");
  p.expect('.', "minor version");
  v.minor = p.number("minor version");
  p.expect('.', "patch version");
  v.patch = p.number("patch version");
  std::vector<std::string_view> pre;
  bool build = false;
  if (p.take('-')) pre = p.identifiers("pre-release", '+', false);
  if (p.take('+')) {
    p.identifiers("build metadata", '\0', true);
    build = true;
  }
  if (!p.done()) p.unexpected();

  // Checked only after the whole text parsed, so malformed text reports the parser's error
  // instead.
  if (build) throw Error("unsupported release version");
  if (pre.empty()) return v;
  // Exactly two identifiers: "preview.2" passes, while "preview", "preview.2.1" and "rc.1" do not.
  // Leading zeros were already refused by identifiers.
  const bool preview = pre.size() == 2 && pre[0] == "preview" &&
                       pre[1].find_first_not_of("0123456789") == std::string_view::npos;
  if (!preview) throw Error("unsupported release version");
  v.preview = std::string(pre[1]);
  return v;
}

}  // namespace updates
