// Known-answer tests of the Noise XX module against public test vectors, and
// tamper tests on handshake and transport messages.
#include "transport/noise.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.hpp"
#include "protocol/json.hpp"
#include "transport/crypto.hpp"

namespace transport::noise {
namespace {

namespace json = protocol::json;

// A read-only view of the vector file, parsed by the project's JSON reader.
class Json {
 public:
  // Holds only a pointer to the parsed value, so every view, including those returned by
  // operator[] and items, is valid only while that value lives; load_vectors keeps its document in
  // a function-level static, which outlives every test.
  explicit Json(const json::Value& v) : v_(&v) {}
  // Scans the object's members in order and returns the first matching key; a missing key throws
  // std::out_of_range carrying the key name, so a misspelt field fails the test instead of reading
  // something else.
  Json operator[](std::string_view key) const {
    for (const json::Member& m : v_->members) {
      if (m.key == key) return Json(m.value);
    }
    throw std::out_of_range(std::string(key));
  }
  // Same scan as operator[], used for optional fields such as handshake_hash, where absence is not
  // an error.
  bool has(std::string_view key) const {
    for (const json::Member& m : v_->members) {
      if (m.key == key) return true;
    }
    return false;
  }
  // Each array element is wrapped as its own view pointing into the same document.
  std::vector<Json> items() const { return {v_->items.begin(), v_->items.end()}; }
  const std::string& str() const { return v_->text; }

 private:
  const json::Value* v_;
};

// Reads two hex digits at a time with std::stoi in base 16, e.g. "00ff7a" gives {0x00, 0xff,
// 0x7a}; the i + 1 bound drops a trailing odd digit, and an empty string gives no bytes.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<Json> load_vectors() {
  // The static initializer parses the file once per process and later calls reuse the same
  // document; the directory comes from the TRANSPORT_TEST_DATA macro.
  static const json::Value document = [] {
    std::ifstream in(std::string(TRANSPORT_TEST_DATA) + "/noise-xx-vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return Json(document)["vectors"].items();
}

std::string hex(ByteView bytes) {
  return crypto::hex(bytes);
}

// Derives the public key from a vector's private key, so the remote static key each side learned
// can be checked against it.
std::optional<Key> public_of(const std::string& private_hex) {
  return crypto::x25519_public(unhex(private_hex));
}

// Sizes the buffer for the plaintext plus the authentication tag, then trims it to the length
// encrypt_with_ad reports; associated data is always empty here.
Bytes seal(CipherState& c, ByteView plain) {
  Bytes out(plain.size() + kTagLen);
  out.resize(c.encrypt_with_ad({}, plain, out.data()));
  return out;
}

// A plaintext is never longer than its ciphertext, so that length bounds the buffer, which is then
// trimmed to the length decrypt_with_ad returns.
Bytes open(CipherState& c, ByteView cipher) {
  Bytes out(cipher.size());
  out.resize(c.decrypt_with_ad({}, cipher, out.data()));
  return out;
}

// Both parties use the vector's fixed ephemeral keys so every wire byte is reproducible; messages
// 0 to 2 are the three handshake messages and the rest are transport records, with even indices
// sent by the initiator.
TEST(NoiseVectors, MatchByteForByte) {
  const auto vectors = load_vectors();
  ASSERT_EQ(vectors.size(), 2u);
  int with_hash = 0;
  for (const Json& v : vectors) {
    ASSERT_EQ(v["name"].str(), kProtocolName);
    HandshakeState init(true, unhex(v["init_prologue"].str()), unhex(v["init_static"].str()));
    HandshakeState resp(false, unhex(v["resp_prologue"].str()), unhex(v["resp_static"].str()));
    init.use_ephemeral(unhex(v["init_ephemeral"].str()));
    resp.use_ephemeral(unhex(v["resp_ephemeral"].str()));

    const auto& messages = v["messages"].items();
    ASSERT_GE(messages.size(), 5u);
    std::optional<TransportState> ti, tr;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const Bytes payload = unhex(messages[i]["payload"].str());
      const Bytes expected = unhex(messages[i]["ciphertext"].str());
      // Non-empty payloads make every message carry payload bytes, so the payload path of each one
      // is compared, not just key material.
      ASSERT_FALSE(payload.empty());
      const bool from_initiator = i % 2 == 0;
      if (i < 3) {
        HandshakeState& writer = from_initiator ? init : resp;
        HandshakeState& reader = from_initiator ? resp : init;
        const Bytes wire = writer.write_message(payload);
        EXPECT_EQ(hex(wire), hex(expected));
        EXPECT_EQ(reader.read_message(wire), payload);
        // After the third message both sides must be finished and agree on the handshake hash;
        // only then are they turned into transport states, the initiator's send pairing with the
        // responder's recv and the reverse.
        if (i == 2) {
          ASSERT_TRUE(init.finished() && resp.finished());
          EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
          if (v.has("handshake_hash")) {
            ++with_hash;
            const Bytes hash = unhex(v["handshake_hash"].str());
            EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()), hash);
          }
          EXPECT_EQ(init.remote_static(), public_of(v["resp_static"].str()));
          EXPECT_EQ(resp.remote_static(), public_of(v["init_static"].str()));
          ti = init.into_transport();
          tr = resp.into_transport();
        }
      } else {
        CipherState& send = from_initiator ? ti->send : tr->send;
        CipherState& recv = from_initiator ? tr->recv : ti->recv;
        const Bytes wire = seal(send, payload);
        EXPECT_EQ(hex(wire), hex(expected));
        EXPECT_EQ(open(recv, wire), payload);
      }
    }
  }
  // Exactly one of the two vectors carries an expected handshake hash, so this count fails if that
  // field disappears or is renamed.
  EXPECT_EQ(with_hash, 1);
}

// The eight ASCII bytes TAVORIN1 followed by one flag byte; different flags give different
// prologues, which DifferentProloguesFail relies on.
Bytes prologue(std::uint8_t flag) {
  Bytes out = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1'};
  out.push_back(flag);
  return out;
}

// Two fresh parties with random keys, run to the end of the handshake, with
// every handshake message kept.
struct Pair {
  HandshakeState init;
  HandshakeState resp;
  std::vector<Bytes> wire;
  // Each party gets its own fresh random static key, so the handshake differs from one run to the
  // next.
  Pair() : init(true, prologue(1), random_key()), resp(false, prologue(1), random_key()) {}
  static Bytes random_key() {
    auto k = crypto::random32();
    return {k.begin(), k.end()};
  }
  // Runs messages [0, upto) and returns the message upto, unread.
  Bytes run_until(size_t upto) {
    // With upto of 3 or more, all three messages are written and read and an empty vector is
    // returned; that is how the tests run the whole handshake, leaving all three messages in wire.
    for (size_t i = 0; i <= upto && i < 3; ++i) {
      HandshakeState& writer = i % 2 == 0 ? init : resp;
      HandshakeState& reader = i % 2 == 0 ? resp : init;
      wire.push_back(writer.write_message({}));
      if (i == upto) return wire.back();
      reader.read_message(wire.back());
    }
    return {};
  }
};

// With empty payloads the sizes are fixed: 32 bytes for the bare ephemeral key, 96 for an
// ephemeral key, a 48-byte encrypted static key and a 16-byte tag on the empty payload, and 64 for
// the encrypted static key plus that tag.
TEST(NoiseHandshake, EmptyPayloadsGiveFixedSizesAndAgree) {
  Pair p;
  p.run_until(3);
  ASSERT_EQ(p.wire.size(), 3u);
  EXPECT_EQ(p.wire[0].size(), 32u);
  EXPECT_EQ(p.wire[1].size(), 96u);
  EXPECT_EQ(p.wire[2].size(), 64u);
  EXPECT_EQ(p.init.handshake_hash(), p.resp.handshake_hash());
  TransportState a = p.init.into_transport();
  TransportState b = p.resp.into_transport();
  const Bytes hello = {1, 2, 3};
  EXPECT_EQ(open(b.recv, seal(a.send, hello)), hello);
  EXPECT_EQ(open(a.recv, seal(b.send, hello)), hello);
}

TEST(NoiseHandshake, FlippedByteInAnAuthenticatedMessageFails) {
  // Message 0 is the bare ephemeral key: a flip there surfaces one message
  // later, when the hashes no longer agree.
  struct Case {
    size_t message;
    size_t fails_at;
  };
  // Positions 40 and 63 fall past the 32-byte message 0, so those combinations are skipped;
  // fails_at names the message whose read should throw.
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}}) {
    for (size_t pos : {size_t{0}, size_t{31}, size_t{40}, size_t{63}}) {
      Pair p;
      Bytes msg = p.run_until(c.message);
      if (pos >= msg.size()) continue;
      SCOPED_TRACE("message " + std::to_string(c.message) + " byte " + std::to_string(pos));
      msg[pos] ^= 0x01;
      HandshakeState& reader = c.message % 2 == 0 ? p.resp : p.init;
      if (c.fails_at == c.message) {
        EXPECT_THROW(reader.read_message(msg), tavorin::Error);
        continue;
      }
      reader.read_message(msg);
      // The party that read the tampered message writes the next one, and its peer is expected to
      // reject it.
      HandshakeState& next_writer = reader;
      HandshakeState& next_reader = c.message % 2 == 0 ? p.init : p.resp;
      EXPECT_THROW(next_reader.read_message(next_writer.write_message({})), tavorin::Error);
    }
  }
}

// Message 0 is not encrypted, so the responder accepts it despite the different prologue; the
// mismatch only shows when the initiator authenticates message 1.
TEST(NoiseHandshake, DifferentProloguesFail) {
  auto key = Pair::random_key();
  HandshakeState init(true, prologue(0), key);
  HandshakeState resp(false, prologue(1), Pair::random_key());
  resp.read_message(init.write_message({}));
  EXPECT_THROW(init.read_message(resp.write_message({})), tavorin::Error);
}

TEST(NoiseHandshake, TruncatedMessagesAreRefused) {
  Pair p;
  Bytes first = p.run_until(0);
  // Each message is cut one byte short of its empty-payload size: 31 of 32 here and 95 of 96
  // below.
  EXPECT_THROW(p.resp.read_message(ByteView(first).first(31)), tavorin::Error);
  Pair q;
  Bytes second = q.run_until(1);
  EXPECT_THROW(q.init.read_message(ByteView(second).first(95)), tavorin::Error);
}

TEST(NoiseTransport, FlippedByteFailsAndNothingElseDoes) {
  Pair p;
  p.run_until(3);
  TransportState a = p.init.into_transport();
  TransportState b = p.resp.into_transport();
  const Bytes plain(100, 0x5a);
  // The 100-byte plaintext seals to 116 bytes; the flipped positions cover the first byte, a
  // middle byte and the last tag byte.
  const Bytes sealed = seal(a.send, plain);
  for (size_t pos : {size_t{0}, size_t{50}, sealed.size() - 1}) {
    Bytes tampered = sealed;
    tampered[pos] ^= 0x80;
    EXPECT_THROW(open(b.recv, tampered), tavorin::Error) << "byte " << pos;
  }
  // A failed open leaves the counter alone, so the genuine record still opens.
  EXPECT_EQ(open(b.recv, sealed), plain);
  // Replaying it does not: the receiver has moved to the next nonce.
  EXPECT_THROW(open(b.recv, sealed), tavorin::Error);
}

TEST(NoiseTransport, NonceIsLittleEndianCounterAfterFourZeroBytes) {
  // Same key, counter 1 sealed by hand with the raw AEAD must equal the
  // second record of the cipher state.
  Key key{};
  key[0] = 7;
  CipherState c;
  c.initialize_key(key);
  const Bytes plain = {'x'};
  // The first record uses counter 0, so the second is sealed under counter 1.
  seal(c, plain);
  const Bytes second = seal(c, plain);

  crypto::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Four zero bytes, then counter 1 as a little-endian 64-bit value; any other layout would not
  // reproduce the second record.
  const std::uint8_t iv[12] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes out(1 + kTagLen);
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), iv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), 1), 1);
  // A stream cipher emits no bytes at finalization, so the 16-byte tag is fetched straight after
  // the single ciphertext byte.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + 1, &len), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 1), 1);
  EXPECT_EQ(hex(second), hex(out));
}

}  // namespace
}  // namespace transport::noise
