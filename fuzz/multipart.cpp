// A multipart/form-data body as a browser, curl or a hostile page sends it to
// the desktop upload or the phone file exchange. Each input is read twice by
// the streaming reader, once whole and once in reads of a size the input
// chooses; both must give the same fields, data and error, no piece may be
// empty, and the data can never exceed the input. Crashes, hangs and sanitizer
// reports are faults.
//
// Input: one byte for the read size (1 to 256), then the body. The boundary is
// "XyZ".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/http/multipart.hpp"

namespace {

namespace asio = boost::asio;

struct Outcome {
  std::vector<std::string> fields;  // name, file name and data of each field
  std::string error;
  bool empty_piece = false;
  std::size_t data_bytes = 0;
  bool operator==(const Outcome&) const = default;
};

asio::awaitable<void> read_all(std::string_view body, std::size_t read_size, Outcome& out) {
  std::size_t offset = 0;
  http::MultipartReader reader("XyZ", [&](std::span<char> buf) -> asio::awaitable<std::size_t> {
    const std::size_t n = std::min({buf.size(), read_size, body.size() - offset});
    std::copy_n(body.data() + offset, n, buf.data());
    offset += n;
    co_return n;
  });
  try {
    while (auto field = co_await reader.next_field()) {
      std::string text =
          field->name.value_or("\x01") + '\0' + field->filename.value_or("\x01") + '\0';
      while (auto piece = co_await reader.next_piece()) {
        out.empty_piece = out.empty_piece || piece->empty();
        text += *piece;
        out.data_bytes += piece->size();
      }
      out.fields.push_back(std::move(text));
    }
  } catch (const http::MultipartError& e) {
    out.error = e.message();
  }
}

Outcome run(std::string_view body, std::size_t read_size) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(io, read_all(body, read_size, out), asio::detached);
  io.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = std::size_t{data[0]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(body, body.size() + 1);
  const Outcome split = run(body, read_size);
  if (!(whole == split) || whole.empty_piece) std::abort();
  if (whole.data_bytes > body.size()) std::abort();
  return 0;
}
