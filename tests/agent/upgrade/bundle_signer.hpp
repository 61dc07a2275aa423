#pragma once
// The release side of bundle signatures, for tests and the test-only tool
// tavorin-sign-bundle: key generation and signing over the same listing the
// agent verifies. A key file holds the 32-byte Ed25519 seed as 64 hex digits.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace signer {

using Seed = std::array<std::uint8_t, 32>;

Seed generate();
// 64 lowercase hex digits of the public key.
std::string public_hex(const Seed& seed);
// Writes a new key file (mode 0600; never replaces one).
void write_key(const std::filesystem::path& file, const Seed& seed);
Seed read_key(const std::filesystem::path& file);
// Writes "Contents/bundle.sig" of `bundle` (replacing an old one).
void sign(const std::filesystem::path& bundle, const Seed& seed);

}  // namespace signer
