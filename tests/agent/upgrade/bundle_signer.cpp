/*
 * Signs update bundles with Ed25519 through OpenSSL. A 32-byte seed is the only stored secret, and
 * every operation rebuilds an EVP_PKEY from it to export the public key as hex or to sign. Key
 * files hold the seed as hex text and a newline. `sign` signs the text `upgrade::bundle_listing`
 * builds for the bundle, the same bytes a verifier must rebuild, and stores the 64-byte result at
 * `upgrade::signature_file` inside the bundle.
 */
#include "bundle_signer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "agent/upgrade/signature.hpp"
#include "transport/crypto.hpp"

namespace signer {

namespace {

// Deleters let unique_ptr free OpenSSL objects on every exit, including the throws below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// OpenSSL derives the public half from the raw seed, so only the seed ever needs storing.
std::unique_ptr<EVP_PKEY, PkeyFree> private_key(const Seed& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::runtime_error("invalid signing key");
  return key;
}

}  // namespace

Seed generate() {
  Seed seed;
  // RAND_bytes reports success only with 1, so any other return means no seed was made.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("no random bytes");
  return seed;
}

std::string public_hex(const Seed& seed) {
  const auto key = private_key(seed);
  std::array<std::uint8_t, 32> pub{};
  size_t len = pub.size();
  // An Ed25519 public key is exactly 32 bytes, so any other reported length counts as failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    throw std::runtime_error("public key unavailable");
  return transport::crypto::hex(pub);
}

void write_key(const std::filesystem::path& file, const Seed& seed) {
  // O_EXCL makes the open fail when the file already exists, so an existing key is never
  // overwritten; 0600 leaves it readable by its owner only.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create key file " + file.string());
  const std::string text = transport::crypto::hex(seed) + "\n";
  // The key counts as written only if this one write call takes the whole text.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write key file " + file.string());
}

Seed read_key(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Only the first whitespace-separated token is read, so the newline write_key adds is skipped.
  std::string text;
  in >> text;
  const auto bytes = transport::crypto::decode_hex(text);
  if (bytes.size() != 32) throw std::runtime_error("key file does not hold 64 hex digits");
  Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

void sign(const std::filesystem::path& bundle, const Seed& seed) {
  const std::string listing = upgrade::bundle_listing(bundle);
  const auto key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 64> signature{};
  size_t len = signature.size();
  // Ed25519 hashes internally, so the init passes no digest and EVP_DigestSign takes the whole
  // listing in one call; a valid signature is always 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len,
                     reinterpret_cast<const unsigned char*>(listing.data()), listing.size()) != 1 ||
      len != signature.size())
    throw std::runtime_error("signing failed");
  std::ofstream out(bundle / upgrade::signature_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(len));
  if (!out) throw std::runtime_error("cannot write the signature");
}

}  // namespace signer
