#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256: the cipher state, the symmetric state and
// the XX handshake state, on OpenSSL's libcrypto. OpenSSL types stay out of
// this header; the contexts live behind opaque pointers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace transport::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxMessage = 65535;

// The protocol name is exactly kHashLen bytes long, so it is used as the
// initial handshake hash as it stands.
inline constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";

// One direction of ChaCha20-Poly1305 with an implicit 64-bit counter nonce.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void initialize_key(const Key& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return n_; }

  // Writes plain.size() + 16 bytes (or plain.size() without a key) to `out`
  // and returns that count. `out` may alias `plain`.
  std::size_t encrypt_with_ad(ByteView ad, ByteView plain, std::uint8_t* out);
  // Writes cipher.size() - 16 bytes (or cipher.size() without a key) to `out`
  // and returns that count; throws on a bad tag without consuming the nonce.
  std::size_t decrypt_with_ad(ByteView ad, ByteView cipher, std::uint8_t* out);

 private:
  void next_nonce(std::uint8_t (&iv)[12]);
  void seal_or_open(bool seal, ByteView ad, ByteView in, std::uint8_t* out, std::uint8_t* tag);

  Key k_{};
  std::uint64_t n_ = 0;
  bool has_key_ = false;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class SymmetricState {
 public:
  explicit SymmetricState(ByteView protocol_name);

  void mix_key(ByteView input_key_material);
  void mix_hash(ByteView data);
  void encrypt_and_hash(ByteView plain, Bytes& out);  // appends to out
  Bytes decrypt_and_hash(ByteView cipher);
  std::pair<CipherState, CipherState> split();
  bool has_key() const { return cipher_.has_key(); }
  const Key& handshake_hash() const { return h_; }

 private:
  Key ck_{};
  Key h_{};
  CipherState cipher_;
};

struct TransportState {
  CipherState send;
  CipherState recv;
};

// The XX pattern: -> e; <- e, ee, s, es; -> s, se.
class HandshakeState {
 public:
  HandshakeState(bool initiator, ByteView prologue, ByteView static_private);
  ~HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;

  // Fixes the ephemeral private key instead of drawing a random one, so a
  // transcript can be reproduced (known-answer tests). Call before the
  // message that sends e.
  void use_ephemeral(ByteView ephemeral_private);

  // Produces the next message carrying `payload`.
  Bytes write_message(ByteView payload);
  // Consumes the next message from the peer and returns its payload.
  Bytes read_message(ByteView message);

  bool finished() const { return step_ == 3; }
  const std::optional<Key>& remote_static() const { return rs_; }
  const Key& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The cipher states for this side, sending first; only once finished.
  TransportState into_transport();

 private:
  void write_e(Bytes& out);
  void read_e(ByteView& in);
  Key dh_ee() const;
  Key dh_es() const;
  Key dh_se() const;

  bool initiator_;
  int step_ = 0;
  SymmetricState symmetric_;
  Key s_priv_{};
  Key s_pub_{};
  std::optional<Key> e_priv_;
  Key e_pub_{};
  std::optional<Key> rs_;
  std::optional<Key> re_;
};

}  // namespace transport::noise
