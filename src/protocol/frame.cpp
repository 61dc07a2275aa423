/*
 * Converts a Frame to and from the bytes of one record. The first byte selects the layout. A
 * control record is that byte followed by the JSON text that `write` produces and `from_json`
 * reads back. A data record is that byte, the id, the offset as eight big-endian bytes, a last
 * flag and then the payload. Both directions apply the same Chat/Offer date-range check, so a
 * frame that encodes also decodes.
 */
#include "protocol/frame.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/error.hpp"

namespace protocol {

namespace {

constexpr uint8_t kControlType = 0x00;
constexpr uint8_t kDataType = 0x01;

// Byte positions in a data record: the id fills bytes 1 to 16 and the offset fills 17 to 24. The
// flag sits at 25, so the payload starts at 26.
constexpr size_t kIdAt = 1;
constexpr size_t kOffsetAt = 17;
constexpr size_t kLastAt = 25;

static_assert(Frame::kDataHeader == kLastAt + 1);
// A full fragment plus its header fits in one record: 26 + 61440 = 61466, which is at most 65519.
static_assert(Frame::kDataHeader + Frame::kMaxPayload <= Frame::kMaxRecord);

[[noreturn]] void invalid_record() {
  throw tavorin::Error("invalid record");
}

// Chat and Offer are the variants that carry a time; the others pass.
void check_date_range(const Control& c) {
  int64_t at = 0;
  if (const auto* chat = std::get_if<Control::Chat>(&c)) {
    at = chat->created_at;
  } else if (const auto* offer = std::get_if<Control::Offer>(&c)) {
    at = offer->created_at;
  } else {
    return;
  }
  // The range is symmetric around the epoch, so negative times before 1970 pass up to the same
  // distance.
  if (at < -Frame::kMaxTimestamp || at > Frame::kMaxTimestamp) {
    throw tavorin::Error("timestamp is outside the supported date range");
  }
}

void put_u64_be(std::vector<uint8_t>& out, uint64_t n) {
  // The most significant byte comes first. For example, 0x0102 is written as 00 00 00 00 00 00 01
  // 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}

uint64_t get_u64_be(std::span<const uint8_t, 8> in) {
  uint64_t n = 0;
  // This is the inverse of put_u64_be: each byte shifts the earlier ones up by eight bits.
  for (uint8_t b : in) n = n << 8 | b;
  return n;
}

std::vector<uint8_t> encode_data(const Frame::Data& d) {
  // Checking the size here keeps every encoded fragment within decode_data's upper bound.
  if (d.data.size() > Frame::kMaxPayload) throw tavorin::Error("fragment too large");
  std::vector<uint8_t> out;
  out.reserve(Frame::kDataHeader + d.data.size());
  out.push_back(kDataType);
  out.insert(out.end(), d.id.begin(), d.id.end());
  put_u64_be(out, d.offset);
  out.push_back(d.last ? 0x01 : 0x00);
  out.insert(out.end(), d.data.begin(), d.data.end());
  return out;
}

std::vector<uint8_t> encode_control(const Control& c) {
  check_date_range(c);
  json::Writer w;
  write(w, c);
  const std::string& text = w.str();
  // Escaping can make the text several times longer than the values it
  // carries, so the limit applies to the written record.
  if (1 + text.size() > Frame::kMaxRecord) throw tavorin::Error("record exceeds Noise maximum");
  std::vector<uint8_t> out;
  out.reserve(1 + text.size());
  out.push_back(kControlType);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Frame decode_data(std::span<const uint8_t> r) {
  // A record shorter than the header cannot hold the id, offset and flag. A record longer than
  // header plus maximum payload is never produced by encode_data.
  if (r.size() < Frame::kDataHeader || r.size() > Frame::kDataHeader + Frame::kMaxPayload) {
    invalid_record();
  }
  const uint8_t last = r[kLastAt];
  // Only 0x00 and 0x01 are written, so any other flag byte is refused rather than read as true.
  if (last > 0x01) invalid_record();
  Frame::Data d;
  std::copy_n(r.begin() + kIdAt, d.id.size(), d.id.begin());
  d.offset = get_u64_be(r.subspan<kOffsetAt, 8>());
  d.last = last == 0x01;
  d.data.assign(r.begin() + Frame::kDataHeader, r.end());
  return d;
}

}  // namespace

std::vector<uint8_t> Frame::encode() const {
  // Frame is itself the variant, so `this` can be inspected directly; anything that is not Data is
  // a Control.
  if (const auto* d = std::get_if<Data>(this)) return encode_data(*d);
  return encode_control(std::get<Control>(*this));
}

Frame Frame::decode(std::span<const uint8_t> record) {
  // An empty record has no type byte to switch on.
  if (record.empty()) invalid_record();
  switch (record[0]) {
    case kControlType: {
      const auto body = record.subspan(1);
      // The reader runs first: a malformed record gets the reader's message
      // even when its time is also out of range.
      Control c = from_json<Control>(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      check_date_range(c);
      return c;
    }
    case kDataType:
      return decode_data(record);
    default:
      invalid_record();
  }
}

}  // namespace protocol
