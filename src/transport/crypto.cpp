/*
 * Wraps libcrypto for the transport layer: X25519 key derivation and agreement, one-shot and
 * streaming SHA-256, HMAC-SHA-256, secure random bytes, and hex conversion both ways. Every
 * libcrypto return value and output length is checked. Any failure goes through fail, which turns
 * libcrypto's error queue into a tavorin::Error. Handles live in unique_ptr wrappers with
 * libcrypto's free functions, so a throw part way through still releases them.
 */
#include "transport/crypto.hpp"

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "protocol/error.hpp"

namespace transport::crypto {

void fail(const char* what) {
  // Takes the oldest queued code and clears the rest, so a stale entry cannot show up in the
  // message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw tavorin::Error(what);
  char text[256];
  // ERR_error_string_n truncates to the buffer and terminates it, so a long library message cannot
  // overrun text.
  ERR_error_string_n(code, text, sizeof text);
  throw tavorin::Error(what, {text});
}

namespace {

void need_key(ByteView key) {
  // X25519 keys, private and public, are raw 32-byte strings here; any other length is refused
  // before libcrypto sees it.
  if (key.size() != 32) throw tavorin::Error("invalid key length");
}

Pkey private_pkey(ByteView private_key) {
  need_key(private_key);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!key) fail("invalid private key");
  return key;
}

}  // namespace

Digest x25519_public(ByteView private_key) {
  Pkey key = private_pkey(private_key);
  Digest out;
  // len goes in as the buffer size and comes back as the number of bytes written; anything other
  // than 32 counts as failure.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    fail("public key derivation failed");
  }
  return out;
}

Digest x25519(ByteView private_key, ByteView public_key) {
  need_key(public_key);
  Pkey mine = private_pkey(private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32));
  if (!theirs) fail("invalid public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx) fail("key agreement failed");
  Digest out;
  size_t len = out.size();
  // Fails for a low-order peer key (all-zero result), which ends the handshake.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    fail("key agreement failed");
  }
  return out;
}

Digest sha256(std::initializer_list<ByteView> parts) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("hash failed");
  for (ByteView part : parts) {
    // Parts are fed back to back with no separator, so the digest covers their plain
    // concatenation: {"ab","c"} and {"a","bc"} hash alike.
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) fail("hash failed");
  }
  Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
    fail("hash failed");
  return out;
}

Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  // Noise's HMAC inputs are tiny (at most a hash and a byte), so one
  // contiguous message keeps this on the one-shot call.
  std::array<std::uint8_t, 128> message;
  size_t used = 0;
  for (ByteView part : parts) {
    // The part is compared against the space left rather than summed first, so a huge part cannot
    // wrap used; with 100 bytes used, a 29-byte part is refused.
    if (part.size() > message.size() - used) throw tavorin::Error("hmac input too long");
    std::copy(part.begin(), part.end(), message.begin() + static_cast<std::ptrdiff_t>(used));
    used += part.size();
  }
  Digest out;
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), used,
            out.data(), &len) ||
      len != out.size()) {
    fail("hmac failed");
  }
  return out;
}

Digest random32() {
  Digest out;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fail("random source failed");
  return out;
}

std::string hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xa5 gives 'a' then '5'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Either letter case: rows written by hand or by older builds, and published
// digests, may use upper case.
std::vector<std::uint8_t> decode_hex(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Every character is checked before the length, so "0g1" reports position 1 rather than an odd
    // number of digits.
    if (hex_digit(text[i]) < 0) {
      throw tavorin::Error("invalid hex character at position " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) throw tavorin::Error("odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Each pair puts the high digit first: "0A" gives 0*16+10 = 10.
    bytes.push_back(static_cast<std::uint8_t>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])));
  }
  return bytes;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) fail("hash failed");
}

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fail("hash failed");
}

Digest Sha256::finish() {
  Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
    fail("hash failed");
  return out;
}

}  // namespace transport::crypto
