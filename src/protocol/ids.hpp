#pragma once
// Identifiers, the wall clock and safe file names.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Wall-clock milliseconds since the Unix epoch, floored; 0 for a clock before 1970.
int64_t now_ms();
int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Exactly 64 characters 0-9 or a-f: a device id or a SHA-256 value.
bool valid_id(std::string_view text);

// A file name from a peer, a browser or a phone made usable as one path
// component: never empty, no separators, control characters or bidirectional
// formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069, which could make a name show another extension), at most
// 120 characters and 180 bytes, no reserved device stem. Full stops enclosed
// by white space survive the trims, so "." or ".." can come back (from
// ". .. ."); every caller puts a prefix (an id and "-") before the result, so
// it never names a path on its own. Any other result passed again gives
// itself, so a stored name and its published form agree. Device names do not
// pass here: they keep what the Hello rules allow.
std::string safe_name(std::string_view name);

// The name a received file is published under in the download folder: the
// transfer id, "-" and the safe form of the name the peer sent. Both the file
// layer and the store's quota accounting must agree on it.
std::string published_name(std::string_view transfer_id, std::string_view name);

// The name earlier releases published the same file under: their safe names
// kept the bidirectional formatting characters. Equal to published_name for a
// name without them. A file received then is found there (its download, its
// share of the quota) when nothing is at its published_name.
std::string earlier_published_name(std::string_view transfer_id, std::string_view name);

}  // namespace protocol
