/*
 * Builds the answers the HTTP layer shares: compact JSON error bodies, the plain-text answer of a
 * rejection, the 400 of an API error, the 200 ok, and a streamed file attachment. The attachment
 * escapes the name for its disposition header and wraps the body source so that its pieces
 * together never pass the declared size.
 */
#include "agent/http/answers.hpp"

#include <memory>
#include <optional>

#include "protocol/ids.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace http {

std::string error_json(std::string_view message) {
  protocol::json::Writer w;
  // Messages may quote outside text; the answer must stay valid JSON.
  w.begin_object().key("error").string(protocol::text::sanitize_utf8(message)).end_object();
  return std::move(w).take();
}

Response Rejection::answer() const {
  Response r;
  r.status = status_;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = "request rejected";
  return r;
}

Response ApiError::answer() const {
  return json_response(400, error_json(error_.message()));
}

Response ok() {
  return json_response(200, R"({"ok":true})");
}

namespace {

// Each byte outside A-Z, a-z and 0-9 becomes '%' plus its high then low nibble in upper-case hex:
// a space, byte 0x20, gives "%20".
std::string disposition_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : protocol::safe_name(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9')) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

asio::awaitable<std::optional<std::string>> bounded_piece(const BodyPieces& body,
                                                          std::shared_ptr<std::uint64_t> left) {
  if (*left == 0) co_return std::nullopt;
  auto piece = co_await body();
  if (!piece) co_return std::nullopt;
  // Cuts a piece that would pass the declared size: with 10 bytes left, a 16-byte piece is resized
  // to 10 and left drops to 0, so the next call returns nullopt without asking the source again.
  if (piece->size() > *left) piece->resize(static_cast<std::size_t>(*left));
  *left -= piece->size();
  co_return piece;
}

}  // namespace

Response attachment(std::string_view name, std::uint64_t size, BodyPieces body) {
  Response r;
  r.headers.add("content-type", "application/octet-stream");
  r.headers.add("content-disposition",
                "attachment; filename=\"download\"; filename*=UTF-8''" + disposition_name(name));
  r.stream_length = size;
  // The remaining count sits in a shared_ptr, so every copy of this stream function counts down
  // the same budget.
  r.stream = [body = std::move(body), left = std::make_shared<std::uint64_t>(size)] {
    return bounded_piece(body, left);
  };
  return r;
}

}  // namespace http
