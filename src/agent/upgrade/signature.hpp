#pragma once
// The code signature of an application bundle: "Contents/bundle.sig" holds a
// 64-byte Ed25519 signature by the release key over the bundle's listing,
// computed afresh at every check from what is on disk. Blocking (it reads
// every file): run it on the blocking pool. The walk is a loop that opens
// each folder afresh beneath the bundle, so it holds a few descriptors
// however deep the bundle goes; besides the listing itself, which is sized
// before it is written, it keeps only the names in the folders it is in.
//
// The listing: the text "tavorin bundle listing 1\n", then one record for
// every entry below the bundle except "Contents/bundle.sig", found by lstat
// (no link is followed), sorted by the bytes of its path (relative, "/"
// between parts). Numbers are big-endian; a text is its u64 length, then its
// bytes. A record is the path as a text, then
//   'd'                                  a folder
//   'f', u32 permission bits (& 07777), u64 size, the 32-byte SHA-256
//                                        a regular file
//   'l', the target as a text            a symbolic link
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace upgrade {

// Where the signature lies inside a bundle.
inline constexpr std::string_view signature_file = "Contents/bundle.sig";

// The listing of `bundle` to sign or verify. Throws tavorin::Error naming the
// reason: "no bundle folder", "unsupported entry type: <path>", "absolute
// link: <path>", "link leads out of the bundle: <path>", or an I/O error
// (a path below the bundle longer than PATH_MAX is one).
std::string bundle_listing(const std::filesystem::path& bundle);

// Checks the signature of `bundle` against `public_key_hex` (64 hex digits;
// empty or malformed fails every check). Throws "Mac update signature is
// invalid" over the reason: the listing's, "no release key configured",
// "invalid release key", "signature missing", "signature is not 64 bytes",
// "signature does not verify".
void verify_bundle(const std::filesystem::path& bundle, std::string_view public_key_hex);

}  // namespace upgrade
