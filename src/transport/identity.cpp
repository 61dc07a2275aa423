/*
 * Builds device identity values from X25519 keys and SHA-256: a fresh key pair, a device id over
 * the public key, and the commitment and security code, which hash a domain label, the handshake
 * transcript and pairing nonces together.
 */
#include "transport/identity.hpp"

#include "transport/crypto.hpp"

namespace transport {

KeyPair keypair() {
  // Drawn directly rather than through the library's X25519 generator, which
  // hands back a clamped scalar with five fixed bits.
  const crypto::Digest secret = crypto::random32();
  const crypto::Digest pub = crypto::x25519_public(secret);
  return KeyPair{{secret.begin(), secret.end()}, {pub.begin(), pub.end()}};
}

std::string device_id(std::span<const std::uint8_t> public_key) {
  return crypto::hex(crypto::sha256({public_key}));
}

std::string commitment(std::span<const std::uint8_t> transcript, bool initiator,
                       std::span<const std::uint8_t> nonce) {
  // One role byte, 1 for the initiator and 0 otherwise, so the role is part of the hashed input.
  const std::uint8_t role[] = {static_cast<std::uint8_t>(initiator ? 1 : 0)};
  return crypto::hex(
      crypto::sha256({crypto::bytes_of("Tavorin-v1-commit"), transcript, role, nonce}));
}

std::string security_code(std::span<const std::uint8_t> transcript,
                          std::span<const std::uint8_t> initiator_nonce,
                          std::span<const std::uint8_t> responder_nonce) {
  const std::string digest = crypto::hex(crypto::sha256(
      {crypto::bytes_of("Tavorin-v1-SAS"), transcript, initiator_nonce, responder_nonce}));
  // Keeps ten of the 64 hex digits, split five and five: a digest starting "0123456789ab" gives
  // "01234 56789".
  return digest.substr(0, 5) + " " + digest.substr(5, 5);
}

}  // namespace transport
