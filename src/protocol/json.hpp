#pragma once
// Strict JSON for the records this system stores and exchanges.
//
// Packaged JSON libraries keep the last of two duplicate keys and lose byte
// positions; our records must refuse duplicates, read integers exactly over the
// whole u64 and i64 ranges and report where a text went wrong. So the reader
// builds an order-preserving tree that remembers positions, and typed readers
// walk it with a table of fields.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.hpp"

namespace protocol::json {

// Nesting of arrays and objects is limited everywhere, ignored members
// included, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 127;

// A place in a text: lines from 1; the column counts the bytes of that line up
// to and including the character concerned (0 for an empty text).
struct Position {
  size_t line = 1;
  size_t column = 0;
  bool operator==(const Position&) const = default;
};

// Syntax errors mean the text is not JSON; data errors mean valid JSON of the
// wrong shape. The HTTP API answers the two with different statuses.
enum class Category { syntax, data };

class Error : public tavorin::Error {
 public:
  Error(Category category, std::string bare, Position at);
  Category category() const noexcept { return category_; }
  // The message without the position suffix.
  const std::string& bare() const noexcept { return bare_; }
  Position position() const noexcept { return at_; }

 private:
  Category category_;
  std::string bare_;
  Position at_;
};

enum class Kind : uint8_t { null, boolean, number, string, array, object };

struct Member;

struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  // number: has a fraction or an exponent.
  bool fractional = false;
  // string: the decoded text (valid UTF-8, may hold U+0000); number: the token as written.
  std::string text;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members in text order, duplicates kept
  Position begin;               // first byte
  Position end;                 // last byte (closing quote or bracket, last digit)
};

struct Member {
  std::string key;   // decoded
  Position key_end;  // the key's closing quotation mark
  Value value;
};

// Parses one complete JSON text: whitespace (space, tab, LF, CR) around the
// value, nothing else after it. Throws Error (syntax).
Value parse(std::string_view text);

// --- Typed reading (throw Error with Category::data) ---

// What was found, for "invalid type" messages: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

[[noreturn]] void fail(std::string bare, Position at);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name, Position at);
[[noreturn]] void duplicate_field(std::string_view name, Position at);
[[noreturn]] void unknown_variant(const Value& v, std::initializer_list<std::string_view> expected);
[[noreturn]] void unknown_variant(const Value& v, std::span<const std::string_view> expected);

std::string read_string(const Value& v);
bool read_bool(const Value& v);
uint64_t read_u64(const Value& v);
int64_t read_i64(const Value& v);
uint16_t read_u16(const Value& v);
std::vector<std::string> read_string_list(const Value& v);

// One field of a struct in declared order. `read` receives the member's value;
// for an optional field a null value means absent and `read` is not called.
struct Field {
  std::string_view name;
  std::function<void(const Value&)> read;
  bool optional = false;
};

// Reads a struct from an object (members in any order; a field given twice is
// refused, also when its first value was null; unknown members are skipped;
// after the closing brace the first missing required field is named) or from
// an array of its field values in declared order. `expected` names the struct
// in messages, e.g. "struct Device".
void read_struct(const Value& v, std::string_view expected, std::initializer_list<Field> fields);

// --- Writing ---

// Appends `s` (valid UTF-8) as a JSON string: only the quotation mark, the
// reverse solidus and U+0000-U+001F are escaped.
void write_string(std::string& out, std::string_view s);

// Compact writer with automatic commas.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& u64(uint64_t n);
  Writer& i64(int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // Inserts an already written JSON value.
  Writer& raw(std::string_view json);

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace protocol::json
