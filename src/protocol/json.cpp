/*
 * Reads and writes the strict JSON used by stored and exchanged records. Parser walks the text
 * once by recursive descent and builds a Value tree that keeps each node's first and last byte
 * positions and keeps duplicate object keys. The typed readers then walk that tree, and
 * read_struct matches members against a field table. Every failure throws json::Error carrying a
 * category, a bare message and a position. Writer is the reverse path: it appends compact text and
 * uses a stack of per-container flags to place commas without caller help.
 */
#include "protocol/json.hpp"

#include <charconv>
#include <limits>

#include "protocol/text.hpp"

namespace protocol::json {

namespace {

std::string with_position(const std::string& bare, Position at) {
  return bare + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value document() {
    Value v = value(0);
    skip_ws();
    if (pos_ < s_.size()) syntax("trailing characters", pos_);
    return v;
  }

 private:
  // Position of the character at index i, on the current line.
  Position at(size_t i) const { return Position{line_, i + 1 - line_start_}; }
  // Points at the last byte of the current line, so an unfinished value is reported where the text
  // stops; an empty text gives column 0.
  Position at_eof() const { return Position{line_, s_.size() - line_start_}; }

  [[noreturn]] void syntax(const char* bare, size_t i) const {
    throw Error(Category::syntax, bare, at(i));
  }
  [[noreturn]] void eof(const char* bare) const { throw Error(Category::syntax, bare, at_eof()); }

  // Only this method advances the line count. Raw control characters, newline included, are
  // refused inside strings, so no newline can be consumed anywhere else.
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else {
        break;
      }
    }
  }

  // Depth rises only on entering a container. The outermost container is depth 1, so 127 nested
  // containers pass and the 128th is refused by check_depth.
  Value value(int depth) {
    skip_ws();
    if (pos_ >= s_.size()) eof("EOF while parsing a value");
    switch (s_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        Value v;
        v.kind = Kind::string;
        v.begin = at(pos_);
        v.text = string_body();
        v.end = at(pos_ - 1);
        return v;
      }
      case 't':
        return literal("true", Kind::boolean, true);
      case 'f':
        return literal("false", Kind::boolean, false);
      case 'n':
        return literal("null", Kind::null, false);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return number();
        syntax("expected value", pos_);
    }
  }

  // Matches the word byte by byte. "tru" at the end of text reports EOF, and "trux" reports
  // "expected ident" at the x. A longer run such as "truex" is left for the caller to refuse as
  // trailing characters or a missing comma.
  Value literal(std::string_view word, Kind kind, bool b) {
    Value v;
    v.kind = kind;
    v.boolean = b;
    v.begin = at(pos_);
    for (char expected : word) {
      if (pos_ >= s_.size()) eof("EOF while parsing a value");
      if (s_[pos_] != expected) syntax("expected ident", pos_);
      ++pos_;
    }
    v.end = at(pos_ - 1);
    return v;
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  void need_digit() {
    if (pos_ >= s_.size()) eof("EOF while parsing a value");
    if (!digit()) syntax("invalid number", pos_);
  }

  Value number() {
    Value v;
    v.kind = Kind::number;
    const size_t start = pos_;
    v.begin = at(pos_);
    if (s_[pos_] == '-') ++pos_;
    need_digit();
    // A leading zero ends the integer part, so in "01" only "0" is read and the "1" is refused by
    // whatever follows.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      // Any fraction or exponent marks the number fractional, which makes read_integer refuse
      // "1.0" and "1e2" even though their values are whole.
      v.fractional = true;
      ++pos_;
      need_digit();
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      v.fractional = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      need_digit();
      while (digit()) ++pos_;
    }
    // The token is kept exactly as written, so integers are converted later without passing
    // through floating point.
    v.text.assign(s_.substr(start, pos_ - start));
    v.end = at(pos_ - 1);
    return v;
  }

  unsigned hex4() {
    unsigned n = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) eof("EOF while parsing a string");
      const char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        // syntax never returns, so the unset `d` is never used.
        syntax("invalid escape", pos_);
      }
      n = n * 16 + d;
      ++pos_;
    }
    return n;
  }

  // Reads a string starting at its opening quote; leaves pos_ after the closing one.
  std::string string_body() {
    ++pos_;
    std::string out;
    for (;;) {
      // Plain printable ASCII is copied in runs. The loop stops only at a quote, a backslash, a
      // control byte or a non-ASCII byte, which need handling one at a time.
      const size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20)
        syntax("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (c >= 0x80) {
        const size_t start = pos_;
        // Multi-byte UTF-8 is validated and copied unchanged. An invalid sequence is reported at
        // its first byte.
        if (!text::decode(s_, pos_)) syntax("invalid unicode code point", start);
        out.append(s_.substr(start, pos_ - start));
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) eof("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4();
          // Error positions here use pos_ - 1, which is the last of the four hex digits.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            syntax("lone trailing surrogate in hex escape", pos_ - 1);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= s_.size()) eof("EOF while parsing a string");
            if (s_[pos_] != '\\') syntax("unexpected end of hex escape", pos_);
            ++pos_;
            if (pos_ >= s_.size()) eof("EOF while parsing a string");
            if (s_[pos_] != 'u') syntax("unexpected end of hex escape", pos_);
            ++pos_;
            const char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              syntax("lone leading surrogate in hex escape", pos_ - 1);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::encode(cp, out);
          break;
        }
        default:
          syntax("invalid escape", pos_ - 1);
      }
    }
  }

  void check_depth(int depth) const {
    if (depth > kMaxDepth) syntax("recursion limit exceeded", pos_);
  }

  Value array(int depth) {
    check_depth(depth);
    Value v;
    v.kind = Kind::array;
    v.begin = at(pos_);
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) eof("EOF while parsing a list");
    if (s_[pos_] == ']') {
      v.end = at(pos_);
      ++pos_;
      return v;
    }
    for (;;) {
      v.items.push_back(value(depth));
      skip_ws();
      if (pos_ >= s_.size()) eof("EOF while parsing a list");
      if (s_[pos_] == ']') {
        v.end = at(pos_);
        ++pos_;
        return v;
      }
      if (s_[pos_] != ',') syntax("expected `,` or `]`", pos_);
      ++pos_;
      skip_ws();
      // Only a closing bracket needs a check here. Any other non-value character after the comma
      // is refused by value() as "expected value".
      if (pos_ < s_.size() && s_[pos_] == ']') syntax("trailing comma", pos_);
    }
  }

  Value object(int depth) {
    check_depth(depth);
    Value v;
    v.kind = Kind::object;
    v.begin = at(pos_);
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) eof("EOF while parsing an object");
    if (s_[pos_] == '}') {
      v.end = at(pos_);
      ++pos_;
      return v;
    }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size()) eof("EOF while parsing an object");
      // Object keys must be strings. They are decoded like any string, so escaped and plain
      // spellings of one key compare equal later.
      if (s_[pos_] != '"') syntax("key must be a string", pos_);
      Member m;
      m.key = string_body();
      m.key_end = at(pos_ - 1);
      skip_ws();
      if (pos_ >= s_.size()) eof("EOF while parsing an object");
      if (s_[pos_] != ':') syntax("expected `:`", pos_);
      ++pos_;
      m.value = value(depth);
      // Members are appended in text order even when a key repeats; read_struct is what refuses
      // duplicates.
      v.members.push_back(std::move(m));
      skip_ws();
      if (pos_ >= s_.size()) eof("EOF while parsing an object");
      if (s_[pos_] == '}') {
        v.end = at(pos_);
        ++pos_;
        return v;
      }
      if (s_[pos_] != ',') syntax("expected `,` or `}`", pos_);
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') syntax("trailing comma", pos_);
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

template <class T>
bool parse_integer(const std::string& token, T& out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Fails when the token does not fit T, such as "18446744073709551616" for u64. It also fails for
  // a minus sign on an unsigned type, such as "-1" for u64. Both the error code and full
  // consumption are required.
  return ec == std::errc() && ptr == last;
}

}  // namespace

// The base message carries the position suffix, while bare() keeps the text without it for callers
// that place the position themselves.
Error::Error(Category category, std::string bare, Position at)
    : tavorin::Error(with_position(bare, at)),
      category_(category),
      bare_(std::move(bare)),
      at_(at) {}

Value parse(std::string_view text) {
  return Parser(text).document();
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return (v.fractional ? "floating point `" : "integer `") + v.text + "`";
    case Kind::string: {
      // The string is shown through write_string, so quotes and control characters in it appear
      // escaped.
      std::string out = "string ";
      write_string(out, v.text);
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

void fail(std::string bare, Position at) {
  throw Error(Category::data, std::move(bare), at);
}

void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected), v.end);
}

void missing_field(std::string_view name, Position at) {
  fail("missing field `" + std::string(name) + "`", at);
}

void duplicate_field(std::string_view name, Position at) {
  fail("duplicate field `" + std::string(name) + "`", at);
}

void unknown_variant(const Value& v, std::initializer_list<std::string_view> expected) {
  unknown_variant(v, std::span<const std::string_view>(expected.begin(), expected.size()));
}

void unknown_variant(const Value& v, std::span<const std::string_view> expected) {
  // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about
  // `"`" + std::string(...)`.
  const auto quoted = [](std::string& out, std::string_view s) {
    out += '`';
    out += s;
    out += '`';
  };
  std::string msg = "unknown variant ";
  // The value comes from stored or received text: a control in it must not reach a terminal.
  quoted(msg, text::escaped(v.text));
  msg += ", expected ";
  // One name gives "`a`", two give "`a` or `b`", and more give "one of `a`, `b`, `c`".
  if (expected.size() == 1) {
    quoted(msg, expected[0]);
  } else if (expected.size() == 2) {
    quoted(msg, expected[0]);
    msg += " or ";
    quoted(msg, expected[1]);
  } else {
    msg += "one of ";
    bool first = true;
    for (auto e : expected) {
      if (!first) msg += ", ";
      first = false;
      quoted(msg, e);
    }
  }
  fail(std::move(msg), v.end);
}

std::string read_string(const Value& v) {
  if (v.kind != Kind::string) invalid_type(v, "a string");
  return v.text;
}

bool read_bool(const Value& v) {
  if (v.kind != Kind::boolean) invalid_type(v, "a boolean");
  return v.boolean;
}

namespace {

template <class T>
T read_integer(const Value& v, std::string_view type) {
  if (v.kind != Kind::number || v.fractional) invalid_type(v, type);
  T out;
  // "-0" is zero, also for unsigned fields.
  const std::string& token = v.text == "-0" ? std::string("0") : v.text;
  if (!parse_integer(token, out)) {
    fail("invalid value: integer `" + v.text + "`, expected " + std::string(type), v.end);
  }
  return out;
}

}  // namespace

uint64_t read_u64(const Value& v) {
  return read_integer<uint64_t>(v, "u64");
}
int64_t read_i64(const Value& v) {
  return read_integer<int64_t>(v, "i64");
}
uint16_t read_u16(const Value& v) {
  return read_integer<uint16_t>(v, "u16");
}

std::vector<std::string> read_string_list(const Value& v) {
  if (v.kind != Kind::array) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(read_string(item));
  return out;
}

void read_struct(const Value& v, std::string_view expected, std::initializer_list<Field> fields) {
  const size_t n = fields.size();
  if (v.kind == Kind::array) {
    const size_t count = v.items.size();
    // Elements are read before the length is checked, so an error in an element is reported ahead
    // of a wrong count.
    for (size_t i = 0; i < count && i < n; ++i) {
      const Field& f = *(fields.begin() + i);
      const Value& item = v.items[i];
      if (f.optional && item.kind == Kind::null) continue;
      f.read(item);
    }
    if (count < n) {
      // For example, two items against three fields gives "invalid length 2, expected struct
      // Device with 3 elements".
      fail("invalid length " + std::to_string(count) + ", expected " + std::string(expected) +
               " with " + std::to_string(n) + (n == 1 ? " element" : " elements"),
           v.end);
    }
    if (count > n) {
      fail("invalid length " + std::to_string(count) + ", expected fewer elements in array", v.end);
    }
    return;
  }
  if (v.kind != Kind::object) invalid_type(v, expected);
  std::vector<bool> seen(n, false);
  for (const Member& m : v.members) {
    size_t i = 0;
    while (i < n && (fields.begin() + i)->name != m.key) ++i;
    if (i == n) continue;  // not a field of this struct
    const Field& f = *(fields.begin() + i);
    if (seen[i]) duplicate_field(f.name, m.key_end);
    // The field is marked as seen before the null test, so an optional field given as null and
    // then again is still refused as a duplicate.
    seen[i] = true;
    if (f.optional && m.value.kind == Kind::null) continue;
    f.read(m.value);
  }
  for (size_t i = 0; i < n; ++i) {
    const Field& f = *(fields.begin() + i);
    // Fields are checked in declared order, and fail throws, so only the first missing required
    // field is named, at the closing brace.
    if (!seen[i] && !f.optional) missing_field(f.name, v.end);
  }
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        // Bytes 0x20 and up, including DEL and UTF-8 bytes, stay in the current run and are copied
        // later in one append.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

void Writer::before_value() {
  // The value that follows a key takes no comma, because key() already placed any comma before the
  // key itself.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ holds one flag per open container. At top level it is empty and no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// No before_value call here: a closing bracket never takes a comma. Each end must match an earlier
// begin, because it pops that container's flag.
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}

Writer& Writer::u64(uint64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::i64(int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // The text is appended unchanged. Only the comma placement is managed, so the caller must supply
  // one complete JSON value.
  out_ += json;
  return *this;
}

}  // namespace protocol::json
