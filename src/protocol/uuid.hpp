#pragma once
// UUIDs as the agent uses them: message and transfer ids are random
// version 4 UUIDs in lowercase hyphenated text; data fragments carry a
// transfer's id as its 16 bytes in text order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

using Uuid = std::array<std::uint8_t, 16>;

// The lowercase hyphenated text (8-4-4-4-12) of any 16 bytes; version and
// variant bits are not looked at.
std::string uuid_to_text(const Uuid& bytes);

// The bytes of a canonical UUID text: exactly 36 characters, lowercase hex
// digits with hyphens at positions 8, 13, 18 and 23. Any other form (upper
// case, braces, no hyphens) gives nullopt: ids received from peers must
// already be canonical.
std::optional<Uuid> uuid_from_text(std::string_view text);

// Reads any textual form a UUID reader accepts: 32 hex digits, or 36 in the
// hyphenated 8-4-4-4-12 form, bare, in braces or after "urn:uuid:", in
// either case. Throws tavorin::Error with the reader's message ("invalid UUID
// length: found N characters", "invalid UUID character 'c' at position N",
// "invalid UUID group at position N"). The form is not checked against the
// canonical one: compare `uuid_to_text` of the result for that.
Uuid read_uuid(std::string_view text);

// True exactly when `read_uuid` accepts `text`.
bool is_uuid_text(std::string_view text);

// A fresh random version 4 UUID from the cryptographically secure source.
// Throws tavorin::Error when the source fails.
Uuid new_uuid_bytes();
// The same as canonical text.
std::string new_uuid();

}  // namespace protocol
