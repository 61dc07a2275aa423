// Device identity and pairing cryptography: known answers computed
// independently, and the properties pairing relies on.
#include "transport/identity.hpp"

#include <gtest/gtest.h>

#include <set>

#include "transport/crypto.hpp"

namespace transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::uint8_t value, size_t n = 32) {
  return Bytes(n, value);
}

TEST(Identity, KeypairIsRandomAndConsistent) {
  std::set<Bytes> privates;
  bool some_unclamped = false;
  for (int i = 0; i < 16; ++i) {
    KeyPair kp = keypair();
    ASSERT_EQ(kp.private_key.size(), 32u);
    ASSERT_EQ(kp.public_key.size(), 32u);
    auto pub = crypto::x25519_public(kp.private_key);
    EXPECT_EQ(Bytes(pub.begin(), pub.end()), kp.public_key);
    privates.insert(kp.private_key);
    // A clamped scalar always has the low three bits clear and the top bit
    // clear; raw random bytes break that pattern almost at once.
    if ((kp.private_key[0] & 7) != 0 || (kp.private_key[31] & 0xc0) != 0x40) some_unclamped = true;
  }
  EXPECT_EQ(privates.size(), 16u);
  EXPECT_TRUE(some_unclamped);
}

TEST(Identity, DeviceIdIsHexOfSha256) {
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(device_id(filled(0)),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  const std::string id = device_id(filled(1));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, device_id(filled(2)));
  EXPECT_EQ(id, device_id(filled(1)));
}

TEST(Identity, CommitmentBindsRoleTranscriptAndNonce) {
  const Bytes transcript = filled(0x11);
  const Bytes nonce = filled(0x22);
  // Independently: sha256("Tavorin-v1-commit" || 0x11*32 || 01 || 0x22*32).
  EXPECT_EQ(commitment(transcript, true, nonce),
            "59a160c254f8e6a7c3698ce2745ec7bd834efe1aac5a98ec8a63f69c9f447f5f");
  EXPECT_NE(commitment(transcript, true, nonce), commitment(transcript, false, nonce));
  Bytes other = transcript;
  other[31] ^= 1;
  EXPECT_NE(commitment(transcript, true, nonce), commitment(other, true, nonce));
  EXPECT_NE(commitment(transcript, true, nonce), commitment(transcript, true, filled(0x23)));
}

TEST(Identity, SecurityCodeOrdersNoncesByRole) {
  const Bytes transcript = filled(0x11);
  const Bytes a = filled(0x33);
  const Bytes b = filled(0x44);
  const std::string code = security_code(transcript, a, b);
  // Independently: the first ten hex digits of
  // sha256("Tavorin-v1-SAS" || 0x11*32 || 0x33*32 || 0x44*32).
  EXPECT_EQ(code, "d038e dc79d");
  ASSERT_EQ(code.size(), 11u);
  EXPECT_EQ(code[5], ' ');
  EXPECT_EQ(code, security_code(transcript, a, b));
  EXPECT_NE(code, security_code(transcript, b, a));
  Bytes other = transcript;
  other[0] ^= 1;
  EXPECT_NE(code, security_code(other, a, b));
}

}  // namespace
}  // namespace transport
