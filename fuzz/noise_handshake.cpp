// Any bytes as what a hostile peer sends during and after the handshake:
// errors are fine, crashes, hangs, sanitizer reports and errors of any other
// type are not. Every key, both ephemerals included, is fixed, so a run is
// reproducible and the seeds can carry messages that get all the way through.
//
// Input: one mode byte, then chunks, each a length byte and that many bytes
// (fewer if the input ends first).
//   mode 0: the whole rest as message 1 to a responder; then, on a second
//           responder, chunk 1 as message 1, its own message 2, chunk 2 as
//           message 3, and the remaining chunks as transport records.
//   mode 1: an initiator that wrote message 1 reads chunk 1 as message 2,
//           writes message 3, and reads the remaining chunks as records.
//   mode 2: after a completed handshake, the chunks as records to the
//           responder; a genuine record must still open afterwards, so a
//           forged one never moves the receiver's nonce.
//
// Built with NOISE_HANDSHAKE_SEEDS, this file is also a program that
// writes the seed corpus into the folder given as its argument (target
// noise_handshake_seeds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/error.hpp"
#include "transport/noise.hpp"

namespace {

using transport::noise::Bytes;
using transport::noise::ByteView;
using transport::noise::CipherState;
using transport::noise::HandshakeState;
using transport::noise::kKeyLen;
using transport::noise::kMaxMessage;
using transport::noise::kTagLen;
using transport::noise::TransportState;

// The preamble a peer announcing no pairing sends; the handshake's prologue.
constexpr std::uint8_t kPrologue[9] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1', 0};

Bytes fixed_key(std::uint8_t seed) {
  Bytes key(kKeyLen);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

std::unique_ptr<HandshakeState> make_initiator() {
  auto state = std::make_unique<HandshakeState>(true, kPrologue, fixed_key(0x11));
  state->use_ephemeral(fixed_key(0x22));
  return state;
}

std::unique_ptr<HandshakeState> make_responder() {
  auto state = std::make_unique<HandshakeState>(false, kPrologue, fixed_key(0x33));
  state->use_ephemeral(fixed_key(0x44));
  return state;
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "noise_handshake: %s\n", what);
  std::abort();
}

class Chunks {
 public:
  explicit Chunks(ByteView in) : in_(in) {}
  std::optional<ByteView> next() {
    if (in_.empty()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(in_[0], in_.size() - 1);
    const ByteView chunk = in_.subspan(1, n);
    in_ = in_.subspan(1 + n);
    return chunk;
  }

 private:
  ByteView in_;
};

// Opens each chunk as the next record. A record either opens to its length
// less the tag and moves the nonce by one, or fails and leaves it alone.
void open_records(CipherState& receiver, Chunks& chunks) {
  Bytes plain;
  while (auto record = chunks.next()) {
    const std::uint64_t before = receiver.nonce();
    plain.resize(record->size());
    try {
      const std::size_t n = receiver.decrypt_with_ad({}, *record, plain.data());
      require(record->size() >= kTagLen && n == record->size() - kTagLen, "opened size");
      require(receiver.nonce() == before + 1, "nonce not advanced");
    } catch (const tavorin::Error&) {
      require(receiver.nonce() == before, "failed record consumed a nonce");
    }
  }
}

// A finished handshake on both sides with the fixed keys.
std::pair<TransportState, TransportState> handshake() {
  auto initiator = make_initiator();
  auto responder = make_responder();
  responder->read_message(initiator->write_message({}));
  initiator->read_message(responder->write_message({}));
  responder->read_message(initiator->write_message({}));
  return {initiator->into_transport(), responder->into_transport()};
}

void as_responder(ByteView body) {
  {
    auto responder = make_responder();
    try {
      const Bytes payload = responder->read_message(body);
      require(body.size() >= kKeyLen && body.size() <= kMaxMessage, "accepted a bad message 1");
      require(payload == Bytes(body.begin() + kKeyLen, body.end()), "message 1 payload");
    } catch (const tavorin::Error&) {
      require(body.size() < kKeyLen || body.size() > kMaxMessage, "refused a good message 1");
    }
  }

  Chunks chunks(body);
  const auto message1 = chunks.next();
  if (!message1) return;
  auto responder = make_responder();
  try {
    responder->read_message(*message1);
    responder->write_message({});
    const auto message3 = chunks.next();
    if (!message3) return;
    responder->read_message(*message3);
  } catch (const tavorin::Error&) {
    return;
  }
  require(responder->finished() && responder->remote_static(), "finished without a remote key");
  TransportState transport = responder->into_transport();
  open_records(transport.recv, chunks);
}

void as_initiator(ByteView body) {
  Chunks chunks(body);
  auto initiator = make_initiator();
  initiator->write_message({});
  const auto message2 = chunks.next();
  if (!message2) return;
  try {
    initiator->read_message(*message2);
  } catch (const tavorin::Error&) {
    return;
  }
  require(initiator->remote_static().has_value(), "message 2 read without a remote key");
  initiator->write_message({});
  require(initiator->finished(), "not finished after message 3");
  TransportState transport = initiator->into_transport();
  open_records(transport.recv, chunks);
}

void as_transport(ByteView body) {
  auto [initiator, responder] = handshake();
  Chunks chunks(body);
  open_records(responder.recv, chunks);

  // Bring the sender level with the receiver; its next record must open.
  static constexpr std::uint8_t probe[] = {'p', 'r', 'o', 'b', 'e'};
  Bytes sealed(sizeof probe + kTagLen);
  while (initiator.send.nonce() < responder.recv.nonce()) {
    initiator.send.encrypt_with_ad({}, probe, sealed.data());
  }
  initiator.send.encrypt_with_ad({}, probe, sealed.data());
  Bytes plain(sealed.size());
  try {
    require(responder.recv.decrypt_with_ad({}, sealed, plain.data()) == sizeof probe, "probe size");
  } catch (const tavorin::Error&) {
    require(false, "receiver out of step after forged records");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      as_responder(body);
      break;
    case 1:
      as_initiator(body);
      break;
    default:
      as_transport(body);
      break;
  }
  return 0;
}

#ifdef NOISE_HANDSHAKE_SEEDS

namespace {

class Seed {
 public:
  explicit Seed(std::uint8_t mode) : bytes_{mode} {}
  Seed& chunk(ByteView b) {
    bytes_.push_back(static_cast<std::uint8_t>(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Seed& raw(ByteView b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  void save(const std::filesystem::path& dir, const std::string& name) const {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }

 private:
  Bytes bytes_;
};

Bytes seal(CipherState& sender, std::string_view text) {
  Bytes out(text.size() + kTagLen);
  sender.encrypt_with_ad({}, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                         out.data());
  return out;
}

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  auto initiator = make_initiator();
  auto responder = make_responder();
  const Bytes m1 = initiator->write_message({});
  responder->read_message(m1);
  const Bytes m2 = responder->write_message({});
  initiator->read_message(m2);
  const Bytes m3 = initiator->write_message({});
  responder->read_message(m3);
  TransportState i = initiator->into_transport();
  TransportState r = responder->into_transport();
  const Bytes to_r0 = seal(i.send, "{\"type\":\"ping\"}");
  const Bytes to_r1 = seal(i.send, "second");
  const Bytes to_i0 = seal(r.send, "{\"type\":\"pong\"}");
  const Bytes empty_record = seal(r.send, "");

  auto with_payload = make_initiator();
  static constexpr std::uint8_t payload[] = {'h', 'e', 'l', 'l', 'o'};
  const Bytes m1_payload = with_payload->write_message(payload);

  Seed(0).chunk(m1).chunk(m3).chunk(to_r0).chunk(to_r1).save(dir, "responder_valid");
  Seed(0).chunk(m1_payload).save(dir, "responder_m1_payload");
  Seed(0).raw(Bytes(m1.begin(), m1.end() - 1)).save(dir, "responder_m1_short");
  Seed(0).chunk(m1).chunk(flipped(m3, 40)).save(dir, "responder_m3_flipped");
  Seed(0).chunk(m1).chunk(without_last(m3)).save(dir, "responder_m3_short");
  Seed(1).chunk(m2).chunk(to_i0).save(dir, "initiator_valid");
  Seed(1).chunk(flipped(m2, 50)).save(dir, "initiator_m2_flipped");
  Seed(1).chunk(without_last(m2)).save(dir, "initiator_m2_short");
  Seed(1).chunk(Bytes(m2.size(), 0)).save(dir, "initiator_m2_zero_key");
  Seed(2).chunk(to_r0).chunk(to_r1).save(dir, "transport_valid");
  Seed(2).chunk(flipped(to_r0, 3)).chunk(to_r0).save(dir, "transport_flipped_then_valid");
  Seed(2).chunk(to_r0).chunk(to_r0).save(dir, "transport_replayed");
  Seed(2).chunk(to_r1).save(dir, "transport_out_of_order");
  Seed(2).chunk(Bytes(15, 0xaa)).chunk(Bytes(kTagLen, 0)).save(dir, "transport_short");
  Seed(2).chunk(empty_record).save(dir, "transport_wrong_direction");
  return 0;
}

#endif
