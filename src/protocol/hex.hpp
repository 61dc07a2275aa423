#pragma once
// Hexadecimal text from elsewhere: stored key rows and the nonces peers open.
#include <cstdint>
#include <string_view>
#include <vector>

namespace protocol {

// The bytes of hex text in either letter case (rows written by hand, and peers,
// may use upper case). Throws tavorin::Error "invalid hex character at position N"
// (N counted from 0) or "odd number of hex digits"; an empty text is no bytes.
std::vector<std::uint8_t> decode_hex(std::string_view text);

}  // namespace protocol
