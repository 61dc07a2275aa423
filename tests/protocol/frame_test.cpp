/*
 * Tests Frame's binary records. The first byte picks the kind: 0x00 is a control record carrying a
 * Control's JSON, and 0x01 is a data record with a 16-byte transfer id, an 8-byte big-endian
 * offset, a last flag and the payload. Encoding enforces the fragment and record size limits and
 * the date range of Chat and Offer times. Decoding checks the layout, runs the JSON reader, then
 * checks the date range. A seeded generator checks that every kind of frame survives encode then
 * decode, and that re-encoding gives the same bytes.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

using namespace protocol;

namespace {

// Largest magnitude a Chat or Offer time may have; both kMaxTime and -kMaxTime are accepted.
constexpr int64_t kMaxTime = 8'640'000'000'000'000;
const Uuid kTransfer = *uuid_from_text("123e4567-e89b-42d3-a456-426614174000");

std::vector<uint8_t> control_record(std::string_view json) {
  std::vector<uint8_t> r{0x00};
  r.insert(r.end(), json.begin(), json.end());
  return r;
}

// Builds a raw data record of size bytes filled with 0xAB, type byte first. Byte 25, the last
// flag, is set only when the record is long enough to hold it, so a 25-byte record has no flag at
// all.
std::vector<uint8_t> data_record(size_t size, uint8_t last) {
  std::vector<uint8_t> r(size, 0xAB);
  r[0] = 0x01;
  if (size > 25) r[25] = last;
  return r;
}

Frame data_frame(size_t payload, uint64_t offset = 0, bool last = false) {
  return Frame::Data{kTransfer, offset, last, std::vector<uint8_t>(payload, 0x5A)};
}

Frame chat(std::string body, int64_t created_at = 0) {
  return Control(Control::Chat{"m", std::move(body), created_at});
}

Frame offer(int64_t created_at) {
  return Control(Control::Offer{"t", "f", 1, std::string(64, 'f'), created_at, false});
}

// The error text of a call, or "no error".
template <class F>
std::string error_of(F&& call) {
  // Only tavorin::Error is caught; the {0x00} case below relies on JSON reader errors landing here
  // too.
  try {
    call();
  } catch (const tavorin::Error& e) {
    return e.what();
  }
  return "no error";
}

std::string encode_error(const Frame& f) {
  return error_of([&] { f.encode(); });
}

std::string decode_error(const std::vector<uint8_t>& r) {
  return error_of([&] { Frame::decode(r); });
}

}  // namespace

// Traced layout: type byte 0x01, the id's 16 bytes in text order, 1048576 = 0x100000 as 00 00 00
// 00 00 10 00 00, 0x01 for last, then the three payload bytes.
TEST(FrameEncode, DataLayout) {
  const auto r = data_frame(3, 1048576, true).encode();
  const std::vector<uint8_t> expected = {0x01,  // type
                                         0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3,
                                         0xa4, 0x56, 0x42, 0x66, 0x14,                    // id ...
                                         0x17, 0x40, 0x00,                                // ... id
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,  // offset
                                         0x01,                                            // last
                                         0x5A, 0x5A, 0x5A};
  EXPECT_EQ(r, expected);
  // Offset 0x0102030405060708 lands as bytes 1 to 8 at positions 17 to 24, which is big-endian
  // order; with no payload the record is exactly the 26-byte header, and last is 0x00.
  const auto big = data_frame(0, 0x0102030405060708ULL).encode();
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 17, big.begin() + 25),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(big.size(), 26u);
  EXPECT_EQ(big[25], 0x00);
}

TEST(FrameEncode, Limits) {
  // A 61440-byte payload plus the 26-byte header gives 61466 bytes; one more payload byte is
  // refused.
  EXPECT_EQ(data_frame(61440).encode().size(), 61466u);
  EXPECT_EQ(encode_error(data_frame(61441)), "fragment too large");

  // 50 bytes of record around the body: a body of 65,469 letters makes 65,519 bytes.
  EXPECT_EQ(chat(std::string(65469, 'a')).encode().size(), 65519u);
  EXPECT_EQ(encode_error(chat(std::string(65470, 'a'))), "record exceeds Noise maximum");
  // Escapes count, not characters: U+0001 is written as six bytes.
  const std::string escaped(10911, '\x01');
  EXPECT_EQ(chat(escaped + "aaa").encode().size(), 65519u);
  EXPECT_EQ(encode_error(chat(escaped + "aaaa")), "record exceeds Noise maximum");
  EXPECT_EQ(encode_error(chat(std::string(16384, '\x01'))), "record exceeds Noise maximum");

  // Both range ends and zero pass for both timed kinds.
  for (int64_t t : {kMaxTime, -kMaxTime, int64_t{0}}) {
    EXPECT_EQ(encode_error(chat("x", t)), "no error") << t;
    EXPECT_EQ(encode_error(offer(t)), "no error") << t;
  }
  // One step beyond either end, and the int64 extremes, fail; an oversized body with a bad time
  // also reports the date, since that check runs first.
  for (int64_t t : {kMaxTime + 1, -kMaxTime - 1, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(encode_error(chat("x", t)), "timestamp is outside the supported date range") << t;
    EXPECT_EQ(encode_error(offer(t)), "timestamp is outside the supported date range") << t;
  }
  // The date test comes before the size test.
  EXPECT_EQ(encode_error(chat(std::string(70000, 'a'), kMaxTime + 1)),
            "timestamp is outside the supported date range");
  // Only Chat and Offer carry a time.
  const Frame state = Control(Control::TransferState{"t", TransferStatus::paused, UINT64_MAX});
  // A TransferState holds no time, so even an offset of UINT64_MAX passes encode and decodes back
  // equal.
  EXPECT_EQ(Frame::decode(state.encode()), state);
}

// A data record must be 26 to 61466 bytes long, with a last flag of 0 or 1. A 25-byte record, a
// flag of 2 or 0xff, or 61467 bytes (a 61441-byte payload) are each refused.
TEST(FrameDecode, DataRecords) {
  const struct {
    size_t size;
    uint8_t last;
    std::string error;
  } cases[] = {
      {25, 0, "invalid record"},    {26, 0, "no error"},          {26, 1, "no error"},
      {26, 2, "invalid record"},    {27, 0xff, "invalid record"}, {61466, 1, "no error"},
      {61467, 0, "invalid record"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(data_record(c.size, c.last)), c.error) << c.size << " " << +c.last;
  }
  const Frame f = Frame::decode(data_record(26, 1));
  const auto& d = std::get<Frame::Data>(f);
  EXPECT_TRUE(d.last);
  EXPECT_TRUE(d.data.empty());
  // Every field byte is 0xAB, so the offset reads as 0xABABABABABABABAB, and a 26-byte record has
  // an empty payload.
  EXPECT_EQ(d.offset, 0xABABABABABABABABULL);
  // Any 16 bytes are an id; no version or variant check.
  EXPECT_EQ(uuid_to_text(d.id), "abababab-abab-abab-abab-abababababab");
  EXPECT_EQ(std::get<Frame::Data>(Frame::decode(data_record(61466, 0))).data.size(), 61440u);
}

TEST(FrameDecode, RecordTypesAndControlChecks) {
  // An empty record, or a first byte other than 0x00 or 0x01, is refused. A lone 0x00 passes the
  // type check and reaches the JSON reader with nothing to read.
  EXPECT_EQ(decode_error({}), "invalid record");
  EXPECT_EQ(decode_error({0x02}), "invalid record");
  EXPECT_EQ(decode_error({0xff, '{', '}'}), "invalid record");
  EXPECT_EQ(decode_error({0x00}), "EOF while parsing a value at line 1 column 0");

  // Both range ends decode, with members in an order unlike the writer's.
  for (int64_t t : {kMaxTime, -kMaxTime}) {
    const std::string json =
        R"({"id":"m","created_at":)" + std::to_string(t) + R"(,"body":"b","type":"chat"})";
    EXPECT_EQ(Frame::decode(control_record(json)), chat("b", t));
  }
  for (const char* t : {"8640000000000001", "-8640000000000001"}) {
    EXPECT_EQ(decode_error(control_record(R"({"type":"chat","id":"m","body":"b","created_at":)" +
                                          std::string(t) + "}")),
              "timestamp is outside the supported date range");
    // Offer times are checked the same way after reading, wherever created_at stands among the
    // members.
    EXPECT_EQ(decode_error(control_record(
                  R"({"type":"offer","id":"t","name":"n","size":1,"sha256":"h","retry":true,)"
                  R"("created_at":)" +
                  std::string(t) + "}")),
              "timestamp is outside the supported date range");
  }
  // The reader runs first.
  EXPECT_EQ(
      decode_error(control_record(R"({"type":"chat","id":"m","created_at":8640000000000001})")),
      "missing field `body` at line 1 column 54");
  // The transport bounds control records; the decoder reads whatever it is given.
  const Frame long_chat = chat(std::string(70000, 'a'));
  // Decoding accepts a 70000-letter body that encode would refuse for size.
  EXPECT_EQ(Frame::decode(control_record(R"({"type":"chat","id":"m","body":")" +
                                         std::string(70000, 'a') + R"(","created_at":0})")),
            long_chat);
}

// Reader errors pass through Frame::decode as json::Error and keep their category: syntax for the
// text after the newline, data for a missing field. bare() gives the message without its position.
TEST(FrameDecode, ReaderErrorsKeepTheirCategory) {
  try {
    Frame::decode(control_record("{\"type\":\"ping\"}\nx"));
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.category(), json::Category::syntax);
    EXPECT_EQ(e.bare(), "trailing characters");
  }
  try {
    Frame::decode(control_record("{\"type\":\"chat_ack\"}"));
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_EQ(e.category(), json::Category::data);
  }
}

namespace {

// Random text with the characters that stress the writer: escapes, U+0000,
// multi-byte UTF-8.
std::string random_text(std::mt19937_64& rng, size_t max_pieces) {
  using namespace std::string_view_literals;
  // The pieces mix letters, each short escape, U+0000 and other controls, DEL, and UTF-8
  // characters of two, three and four bytes.
  static constexpr std::string_view kPieces[] = {
      "a",           "Z",    " ",        "\"",           "\\",
      "/",           "\n",   "\t",       "\0"sv,         "\x01",
      "\x1f",        "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBF"};
  std::uniform_int_distribution<size_t> pieces(0, max_pieces);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  for (size_t n = pieces(rng); n > 0; --n) out += kPieces[pick(rng)];
  return out;
}

Frame random_frame(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 12);
  std::uniform_int_distribution<int64_t> time(-kMaxTime, kMaxTime);
  auto text = [&] { return random_text(rng, 40); };
  // Shifting a full 64-bit draw right by 0 to 63 bits spreads values across magnitudes, where one
  // plain draw would nearly always be huge.
  auto u64 = [&] { return rng() >> (rng() % 64); };
  // Kind 12 falls to the default branch, a data frame; 0 to 11 follow the control tags in table
  // order.
  const int k = kind(rng);
  switch (k) {
    case 0:
      return Control(Control::Hello{Device{text(), text(), text()}});
    case 1:
      return Control(Control::Commit{text()});
    case 2:
      return Control(Control::Open{text()});
    case 3:
      return Control(Control::Approve{text()});
    case 4:
      return Control(Control::Ready{text()});
    case 5:
      return Control(Control::Deny{});
    case 6:
      return Control(Control::Chat{text(), random_text(rng, 400), time(rng)});
    case 7:
      return Control(Control::ChatAck{text()});
    case 8:
      return Control(Control::Offer{text(), text(), u64(), text(), time(rng), rng() % 2 == 1});
    case 9:
      return Control(Control::TransferState{text(), static_cast<TransferStatus>(rng() % 8), u64()});
    case 10:
      return Control(Control::Cancel{text()});
    case 11:
      return Control(Control::Ping{});
    default: {
      Frame::Data d;
      for (auto& b : d.id) b = static_cast<uint8_t>(rng());
      d.offset = u64();
      d.last = rng() % 2 == 1;
      // Sizes include empty, one byte, one under and exactly at the 61440 limit, and a random size
      // up to it, so every generated data frame is within the limit.
      const size_t sizes[] = {0, 1, 61439, 61440, static_cast<size_t>(rng() % 61441)};
      d.data.resize(sizes[rng() % std::size(sizes)]);
      for (auto& b : d.data) b = static_cast<uint8_t>(rng());
      return d;
    }
  }
}

}  // namespace

// A fixed seed draws the same 3000 frames each run, so a failing case number can be reproduced.
// Matching re-encoded bytes shows that each frame has one encoded form.
TEST(FrameRoundTrip, GeneratedFramesDecodeToThemselves) {
  std::mt19937_64 rng(20261212);
  for (int i = 0; i < 3000; ++i) {
    const Frame f = random_frame(rng);
    const auto bytes = f.encode();
    const Frame back = Frame::decode(bytes);
    // The bytes are printed as text so a control record's JSON is readable; ASSERT stops at the
    // first mismatch.
    ASSERT_EQ(back, f) << "case " << i << ": " << std::string(bytes.begin(), bytes.end());
    ASSERT_EQ(back.encode(), bytes) << "case " << i;
  }
}
