// Any bytes as a received record: errors are fine, crashes, hangs and
// sanitizer reports are not. A frame that decodes passed the date check, so
// encoding it again can only fail on the size limit (which only the sender
// applies: an array-form record grows when written as an object), and what it
// encodes to must decode to the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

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
  } catch (const tavorin::Error& e) {
    if (e.message() != "record exceeds Noise maximum") std::abort();
    return 0;
  }
  if (!(protocol::Frame::decode(again) == frame)) std::abort();
  return 0;
}
