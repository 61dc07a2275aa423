// Any bytes as a received record: errors are fine, crashes, hangs and
// sanitizer reports are not. A record that decodes must encode again (unless
// it is a control record longer than the transport allows, which only the
// sender refuses) and that encoding must decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Frame frame;
  try {
    frame = protocol::Frame::decode(std::span<const uint8_t>(data, size));
  } catch (const tavorin::Error&) {
    return 0;
  }
  std::vector<uint8_t> again;
  try {
    again = frame.encode();
  } catch (const tavorin::Error&) {
    if (size <= protocol::Frame::kMaxRecord) std::abort();
    return 0;
  }
  if (!(protocol::Frame::decode(again) == frame)) std::abort();
  return 0;
}
