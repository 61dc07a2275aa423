// Any bytes through the JSON reader and the record readers: errors are fine,
// crashes, hangs and sanitizer reports are not. Whatever reads must write back
// to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json.hpp"
#include "protocol/records.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  try {
    const T record = protocol::from_json<T>(text);
    if (!(protocol::from_json<T>(protocol::to_json(record)) == record)) std::abort();
  } catch (const protocol::json::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    protocol::json::parse(text);
  } catch (const protocol::json::Error&) {
  }
  check<protocol::Device>(text);
  check<protocol::Message>(text);
  check<protocol::Transfer>(text);
  check<protocol::Settings>(text);
  check<protocol::Trust>(text);
  return 0;
}
