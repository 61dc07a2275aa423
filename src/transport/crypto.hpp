#pragma once
// Thin libcrypto helpers shared by the Noise module and the identity
// functions. Internal to the transport library.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace transport::crypto {

using Digest = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Throws tavorin::Error with `what` over libcrypto's queued error, if any.
[[noreturn]] void fail(const char* what);

// X25519: the public key of a 32-byte private scalar, and the shared secret.
Digest x25519_public(ByteView private_key);
Digest x25519(ByteView private_key, ByteView public_key);

Digest sha256(std::initializer_list<ByteView> parts);
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// 32 bytes from the operating system's secure random source.
Digest random32();

std::string hex(ByteView bytes);

// Hex digits of either case to bytes. Throws "invalid hex character at
// position N" (checked first, over the whole text) or "odd number of hex digits".
std::vector<std::uint8_t> decode_hex(std::string_view text);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  // Ends the hash; the object must not be used afterwards.
  Digest finish();

 private:
  MdCtx ctx_;
};

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace transport::crypto
