#pragma once
// UTF-8 and Unicode character helpers shared by the JSON reader, safe file
// names and the name rules of the device and its peers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol::text {

// Decodes one scalar value at `pos` of `s` strictly (no overlongs, no
// surrogates, nothing above U+10FFFF). On success advances `pos`; on failure
// leaves it and returns nullopt.
std::optional<char32_t> decode(std::string_view s, size_t& pos);

// Appends the UTF-8 form of a scalar value.
void encode(char32_t cp, std::string& out);

bool valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal invalid subpart), so text from outside can always be written as JSON.
std::string sanitize_utf8(std::string_view s);

// Number of scalar values; `s` must be valid UTF-8.
size_t count_code_points(std::string_view s);

// The Unicode White_Space property (not isspace: it includes U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000).
bool is_white_space(char32_t cp);

// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t cp);

// `s` without leading and trailing White_Space characters; `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// True when any scalar value of valid UTF-8 `s` is a Cc character.
bool has_control(std::string_view s);

// Appends `s` as a reader of a log line or a terminal may safely see it, so text
// from elsewhere can neither start a line of its own, nor send terminal commands,
// nor reorder what is shown: every Cc character (C0, DEL, U+0080-U+009F), the line
// and paragraph separators U+2028 and U+2029, and the bidirectional embeddings,
// overrides and isolates U+202A-U+202E and U+2066-U+2069 become \u{hex} (line feed,
// carriage return and tab become \n, \r and \t), and every byte that is not part
// of valid UTF-8 becomes \xHH. With `keep_line_breaks` a line feed stays as it is.
void append_escaped(std::string& out, std::string_view s, bool keep_line_breaks = false);
std::string escaped(std::string_view s, bool keep_line_breaks = false);

}  // namespace protocol::text
