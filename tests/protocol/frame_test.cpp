#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace protocol;

namespace {

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> control_record(std::string_view json) {
  std::vector<uint8_t> r{0x00};
  r.insert(r.end(), json.begin(), json.end());
  return r;
}

std::string as_text(const std::vector<uint8_t>& record) {
  return std::string(record.begin() + 1, record.end());
}

// The decoder's error for a record, or "no error".
std::string decode_error(std::span<const uint8_t> record) {
  try {
    Frame::decode(record);
  } catch (const tavorin::Error& e) {
    return e.what();
  }
  return "no error";
}

std::string encode_error(const Frame& frame) {
  try {
    frame.encode();
  } catch (const tavorin::Error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(FrameCodec, SmokeRoundTrip) {
  const Frame ping = Control::Ping{};
  EXPECT_EQ(as_text(ping.encode()), R"({"type":"ping"})");
  EXPECT_EQ(Frame::decode(ping.encode()), ping);
  Frame::Data d;
  d.id = *uuid_from_text("123e4567-e89b-42d3-a456-426614174000");
  d.offset = 1048576;
  d.data = bytes("abc");
  const Frame f = d;
  EXPECT_EQ(Frame::decode(f.encode()), f);
  EXPECT_EQ(decode_error(control_record("")), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(encode_error(Frame(Control(Control::Chat{"m", "b", Frame::kMaxTimestamp + 1}))),
            "timestamp is outside the supported date range");
}
