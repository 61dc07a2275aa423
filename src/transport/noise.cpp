/*
 * Implements Noise in three layers. CipherState seals and opens ChaCha20-Poly1305 records under a
 * 32-byte key and a 64-bit counter nonce, and passes data through unchanged until it has a key.
 * SymmetricState keeps the chaining key and the running transcript hash h_, feeds each handshake
 * field into h_, and turns Diffie-Hellman outputs into new cipher keys through hkdf2.
 * HandshakeState drives the three-message XX pattern with step_, and into_transport splits the
 * final chaining key into a send cipher and a receive cipher.
 */
#include "transport/noise.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/error.hpp"
#include "transport/crypto.hpp"

namespace transport::noise {

namespace {

// HKDF as Noise defines it: two outputs chained from one HMAC-derived key.
std::pair<Key, Key> hkdf2(const Key& chaining_key, ByteView input_key_material) {
  // temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02), so the second
  // output depends on the first. mix_key keeps out1 as the new chaining key and out2 as the cipher
  // key.
  const Key temp = crypto::hmac_sha256(chaining_key, {input_key_material});
  static constexpr std::uint8_t one[] = {0x01};
  static constexpr std::uint8_t two[] = {0x02};
  const Key out1 = crypto::hmac_sha256(temp, {one});
  const Key out2 = crypto::hmac_sha256(temp, {out1, two});
  return {out1, out2};
}

[[noreturn]] void bad_message() {
  throw tavorin::Error("invalid handshake message");
}

}  // namespace

// ---- CipherState ------------------------------------------------------------

CipherState::CipherState() = default;

CipherState::~CipherState() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(k_.data(), k_.size());
}

CipherState::CipherState(CipherState&& other) noexcept
    : k_(other.k_),
      n_(other.n_),
      has_key_(other.has_key_),
      ctx_(std::exchange(other.ctx_, nullptr)) {
  // The source is left with no key, counter or context, so only this object frees ctx and the
  // moved-from state acts as keyless.
  OPENSSL_cleanse(other.k_.data(), other.k_.size());
  other.has_key_ = false;
  other.n_ = 0;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    k_ = other.k_;
    n_ = other.n_;
    has_key_ = other.has_key_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    OPENSSL_cleanse(other.k_.data(), other.k_.size());
    other.has_key_ = false;
    other.n_ = 0;
  }
  return *this;
}

void CipherState::initialize_key(const Key& key) {
  k_ = key;
  n_ = 0;
  has_key_ = true;
  if (!ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) crypto::fail("cipher setup failed");
  }
}

void CipherState::next_nonce(std::uint8_t (&iv)[12]) {
  // The all-ones counter is reserved; reaching it means the key is spent.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) throw tavorin::Error("nonce exhausted");
  // Nonce layout: four zero bytes, then the counter little-endian, so n_ = 1 gives 00 00 00 00 01
  // 00 00 00 00 00 00 00.
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n_ >> (8 * i));
}

std::size_t CipherState::encrypt_with_ad(ByteView ad, ByteView plain, std::uint8_t* out) {
  if (!has_key_) {
    // Before the first mix_key, data goes out unchanged, as in the first XX message; memmove
    // allows out to overlap plain.
    if (!plain.empty()) std::memmove(out, plain.data(), plain.size());
    return plain.size();
  }
  std::uint8_t tag[kTagLen];
  seal_or_open(true, ad, plain, out, tag);
  std::memcpy(out + plain.size(), tag, kTagLen);
  // The result is the ciphertext, the same length as the input, followed by the kTagLen-byte tag,
  // so out needs room for both.
  return plain.size() + kTagLen;
}

std::size_t CipherState::decrypt_with_ad(ByteView ad, ByteView cipher, std::uint8_t* out) {
  if (!has_key_) {
    if (!cipher.empty()) std::memmove(out, cipher.data(), cipher.size());
    return cipher.size();
  }
  if (cipher.size() < kTagLen) throw tavorin::Error("decryption failed");
  const ByteView body = cipher.first(cipher.size() - kTagLen);
  // The tag is copied first: `out` may alias the ciphertext.
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, cipher.data() + body.size(), kTagLen);
  seal_or_open(false, ad, body, out, tag);
  return body.size();
}

// One AEAD pass under the current nonce; the counter moves only on success,
// so a forged record does not desynchronise the receiver.
void CipherState::seal_or_open(bool seal, ByteView ad, ByteView in, std::uint8_t* out,
                               std::uint8_t* tag) {
  const char* what = seal ? "encryption failed" : "decryption failed";
  std::uint8_t iv[12];
  next_nonce(iv);
  int len = 0;
  // The context is re-initialised with the key and nonce for each record. Additional data goes in
  // before the body. On open the expected tag is set before Final, which fails on a mismatch and
  // leaves n_ unmoved.
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, k_.data(), iv, seal ? 1 : 0) != 1 ||
      (!ad.empty() &&
       EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!in.empty() &&
       EVP_CipherUpdate(ctx_, out, &len, in.data(), static_cast<int>(in.size())) != 1) ||
      (!seal && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) != 1) ||
      EVP_CipherFinal_ex(ctx_, out + in.size(), &len) != 1 ||
      (seal && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, tag) != 1)) {
    crypto::fail(what);
  }
  ++n_;
}

// ---- SymmetricState ---------------------------------------------------------

SymmetricState::SymmetricState(ByteView protocol_name) {
  // A name of up to 32 bytes is copied into h_, and a longer one is hashed; the chaining key
  // starts equal to this first h_.
  if (protocol_name.size() <= kHashLen) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = crypto::sha256({protocol_name});
  }
  ck_ = h_;
}

void SymmetricState::mix_key(ByteView input_key_material) {
  auto [ck, temp_k] = hkdf2(ck_, input_key_material);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
  OPENSSL_cleanse(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(ByteView data) {
  h_ = crypto::sha256({h_, data});
}

void SymmetricState::encrypt_and_hash(ByteView plain, Bytes& out) {
  const std::size_t start = out.size();
  // Tag room is added only once a key exists, matching what encrypt_with_ad writes; the hash then
  // covers exactly the bytes written, so it mixes ciphertext, not plaintext.
  out.resize(start + plain.size() + (cipher_.has_key() ? kTagLen : 0));
  const std::size_t n = cipher_.encrypt_with_ad(h_, plain, out.data() + start);
  mix_hash(ByteView(out).subspan(start, n));
}

Bytes SymmetricState::decrypt_and_hash(ByteView cipher) {
  Bytes plain(cipher.size());
  // h_ serves as additional data before it is updated, and the ciphertext is what gets hashed,
  // which mirrors encrypt_and_hash so both sides keep equal transcripts. plain is sized to the
  // input, and the output is never longer.
  const std::size_t n = cipher_.decrypt_with_ad(h_, cipher, plain.data());
  plain.resize(n);
  mix_hash(cipher);
  return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  auto [k1, k2] = hkdf2(ck_, {});
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  return out;
}

// ---- HandshakeState ---------------------------------------------------------

HandshakeState::HandshakeState(bool initiator, ByteView prologue, ByteView static_private)
    : initiator_(initiator),
      symmetric_(crypto::bytes_of(std::string_view(kProtocolName, sizeof kProtocolName - 1))) {
  if (static_private.size() != kKeyLen) throw tavorin::Error("invalid key length");
  std::copy(static_private.begin(), static_private.end(), s_priv_.begin());
  s_pub_ = crypto::x25519_public(s_priv_);
  // The prologue is hashed right after the protocol name, so peers with different prologues get
  // different h_ values and their first encrypted field fails to open.
  symmetric_.mix_hash(prologue);
}

HandshakeState::~HandshakeState() {
  OPENSSL_cleanse(s_priv_.data(), s_priv_.size());
  if (e_priv_) OPENSSL_cleanse(e_priv_->data(), e_priv_->size());
}

void HandshakeState::use_ephemeral(ByteView ephemeral_private) {
  if (ephemeral_private.size() != kKeyLen) throw tavorin::Error("invalid key length");
  Key e{};
  std::copy(ephemeral_private.begin(), ephemeral_private.end(), e.begin());
  e_priv_ = e;
  e_pub_ = crypto::x25519_public(e);
}

void HandshakeState::write_e(Bytes& out) {
  // An ephemeral set earlier through use_ephemeral is used as it is; otherwise a fresh random one
  // is drawn here.
  if (!e_priv_) use_ephemeral(crypto::random32());
  out.insert(out.end(), e_pub_.begin(), e_pub_.end());
  symmetric_.mix_hash(e_pub_);
}

void HandshakeState::read_e(ByteView& in) {
  if (in.size() < kKeyLen) bad_message();
  Key re{};
  std::copy_n(in.begin(), kKeyLen, re.begin());
  in = in.subspan(kKeyLen);
  re_ = re;
  symmetric_.mix_hash(re);
}

Key HandshakeState::dh_ee() const {
  return crypto::x25519(*e_priv_, *re_);
}

// es: the initiator's ephemeral with the responder's static key.
Key HandshakeState::dh_es() const {
  return initiator_ ? crypto::x25519(*e_priv_, *rs_) : crypto::x25519(s_priv_, *re_);
}

// se: the initiator's static key with the responder's ephemeral.
Key HandshakeState::dh_se() const {
  return initiator_ ? crypto::x25519(s_priv_, *re_) : crypto::x25519(*e_priv_, *rs_);
}

Bytes HandshakeState::write_message(ByteView payload) {
  // Even steps belong to the initiator and odd steps to the responder: the initiator writes at
  // steps 0 and 2, and the responder at step 1.
  const bool my_turn = (step_ % 2 == 0) == initiator_;
  if (step_ >= 3 || !my_turn) throw tavorin::Error("handshake out of order");
  Bytes out;
  out.reserve(96 + payload.size() + kTagLen);
  switch (step_) {
    case 0:  // -> e
      write_e(out);
      break;
    case 1:  // <- e, ee, s, es
      write_e(out);
      // The order is fixed by the pattern: each mix_key replaces the key that encrypts the next
      // field, so s is sealed under the ee key and the payload under the es key.
      symmetric_.mix_key(dh_ee());
      symmetric_.encrypt_and_hash(s_pub_, out);
      symmetric_.mix_key(dh_es());
      break;
    case 2:  // -> s, se
      symmetric_.encrypt_and_hash(s_pub_, out);
      symmetric_.mix_key(dh_se());
      break;
  }
  symmetric_.encrypt_and_hash(payload, out);
  if (out.size() > kMaxMessage) throw tavorin::Error("handshake message too large");
  ++step_;
  return out;
}

Bytes HandshakeState::read_message(ByteView message) {
  // The reverse test: the responder reads at steps 0 and 2, and the initiator at step 1.
  const bool my_turn = (step_ % 2 == 0) != initiator_;
  if (step_ >= 3 || !my_turn) throw tavorin::Error("handshake out of order");
  if (message.size() > kMaxMessage) bad_message();
  ByteView in = message;
  auto read_s = [&] {
    // Once a key exists the static key travels encrypted with a tag, so the field is kKeyLen plus
    // kTagLen bytes.
    const std::size_t len = kKeyLen + (symmetric_.has_key() ? kTagLen : 0);
    if (in.size() < len) bad_message();
    Bytes rs = symmetric_.decrypt_and_hash(in.first(len));
    in = in.subspan(len);
    Key key{};
    std::copy(rs.begin(), rs.end(), key.begin());
    rs_ = key;
  };
  switch (step_) {
    case 0:  // -> e
      read_e(in);
      break;
    case 1:  // <- e, ee, s, es
      read_e(in);
      symmetric_.mix_key(dh_ee());
      // rs_ is read before dh_es, because on the initiator dh_es needs the responder's static key.
      read_s();
      symmetric_.mix_key(dh_es());
      break;
    case 2:  // -> s, se
      read_s();
      symmetric_.mix_key(dh_se());
      break;
  }
  // A keyed payload shorter than a tag is reported as a malformed message, not as a decryption
  // failure.
  if (symmetric_.has_key() && in.size() < kTagLen) bad_message();
  Bytes payload = symmetric_.decrypt_and_hash(in);
  ++step_;
  return payload;
}

TransportState HandshakeState::into_transport() {
  if (!finished()) throw tavorin::Error("handshake not finished");
  auto [c1, c2] = symmetric_.split();
  // The initiator sends with the first key, the responder with the second.
  if (initiator_) return TransportState{std::move(c1), std::move(c2)};
  return TransportState{std::move(c2), std::move(c1)};
}

}  // namespace transport::noise
