#pragma once
// Device identity and the pairing cryptography: the static key pair, the
// device id bound to its public half, and the commitment and security code
// that bind a pairing to one handshake.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace transport {

struct KeyPair {
  std::vector<std::uint8_t> private_key;  // 32 bytes straight from the secure random source
  std::vector<std::uint8_t> public_key;   // 32 bytes, X25519 of the private half
};

// A fresh X25519 key pair. The private half is 32 uniformly random bytes
// (not a pre-clamped scalar), so callers may also use it as random material.
KeyPair keypair();

// Lowercase hex of SHA-256 over the static public key.
std::string device_id(std::span<const std::uint8_t> public_key);

// Lowercase hex of SHA-256("Tavorin-v1-commit" || transcript || role || nonce),
// role 1 when the nonce's owner is the connection's initiator.
std::string commitment(std::span<const std::uint8_t> transcript, bool initiator,
                       std::span<const std::uint8_t> nonce);

// "xxxxx xxxxx": the first ten hex digits of
// SHA-256("Tavorin-v1-SAS" || transcript || initiator nonce || responder nonce).
std::string security_code(std::span<const std::uint8_t> transcript,
                          std::span<const std::uint8_t> initiator_nonce,
                          std::span<const std::uint8_t> responder_nonce);

}  // namespace transport
