#pragma once
// The plaintext of one encrypted record between agents: a control record or
// a fragment of file data, and its byte form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "protocol/control.hpp"
#include "protocol/uuid.hpp"

namespace protocol {

// One fragment of a file transfer.
struct FrameData {
  Uuid id{};                  // the transfer's UUID bytes, in text order
  uint64_t offset = 0;        // position in the file of the first byte of `data`
  bool last = false;          // set on the fragment that ends a chunk
  std::vector<uint8_t> data;  // at most Frame::kMaxPayload bytes
  bool operator==(const FrameData&) const = default;
};

// A std::variant of a Control (Frame::Control) and a data fragment (Frame::Data).
struct Frame : std::variant<protocol::Control, FrameData> {
  using Control = protocol::Control;
  using Data = FrameData;

  static constexpr size_t kMaxPayload = 61440;  // bytes of one data fragment
  static constexpr size_t kDataHeader = 26;     // type, id, offset, last
  // The Noise maximum message of 65,535 bytes less the 16-byte tag.
  static constexpr size_t kMaxRecord = 65519;
  // Chat and Offer times stay within 100,000,000 days of the Unix epoch.
  static constexpr int64_t kMaxTimestamp = 8'640'000'000'000'000;

  using variant::variant;
  using variant::operator=;

  // The record bytes. Throws tavorin::Error with "fragment too large",
  // "timestamp is outside the supported date range" (Chat or Offer) or
  // "record exceeds Noise maximum"; nothing else can fail.
  std::vector<uint8_t> encode() const;

  // A frame from the bytes of one record. Throws tavorin::Error with
  // "invalid record" for an empty input, an unknown type byte or a malformed
  // data record, the JSON reader's message (a json::Error) for a control
  // record that does not read, and the date-range text for a Chat or Offer
  // out of range. The payload is copied out of `record`.
  static Frame decode(std::span<const uint8_t> record);

  bool operator==(const Frame&) const = default;
};

}  // namespace protocol
