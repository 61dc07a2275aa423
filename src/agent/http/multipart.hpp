#pragma once
// A streaming reader of multipart/form-data bodies: field headers one at a
// time, then the field's data in pieces as they arrive, so a file of any size
// passes through a bounded buffer. Reads of any size are fine: a delimiter may
// straddle two reads. The preamble before the first delimiter and the epilogue
// after the closing one are ignored.
//
//   MultipartReader reader(boundary, source);
//   while (auto field = co_await reader.next_field())
//     while (auto piece = co_await reader.next_piece()) consume(*piece);
//
// Errors are `MultipartError`s of two kinds, so a caller can answer a body that
// is too large differently from a malformed one. A failure of the source (a
// connection that ends) is passed on as it is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"
#include "protocol/error.hpp"

namespace http {

class MultipartError : public tavorin::Error {
 public:
  enum class Kind { too_large, malformed };
  MultipartError(Kind kind, std::string message)
      : tavorin::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Texts of the reader's errors.
inline constexpr const char* kMultipartTooLarge = "multipart body is too large";
inline constexpr const char* kMultipartHeadersTooLarge = "multipart part headers are too large";
inline constexpr const char* kMultipartTruncated = "multipart body ended unexpectedly";
inline constexpr const char* kMultipartMalformed = "malformed multipart body";

// Part headers beyond this many bytes (the blank line included) are refused.
inline constexpr std::size_t kMultipartHeaderLimit = 16 * 1024;

// Data is handed on in pieces of about this size when the body is longer: each
// piece costs its consumer a hop to the blocking pool.
inline constexpr std::size_t kMultipartPiece = 256 * 1024;

// The boundary of a "multipart/form-data" content type (type compared without
// case, the parameter quoted or not), or nothing for any other content type.
std::optional<std::string> form_boundary(std::string_view content_type);

struct MultipartField {
  // From Content-Disposition: the `name` and `filename` parameters, as quoted
  // strings with backslash escapes or as raw text; invalid UTF-8 becomes U+FFFD;
  // percent escapes are not decoded; `filename*` is not read.
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

class MultipartReader {
 public:
  // Reads up to `out.size()` bytes; 0 at the end of the body.
  using Source = std::function<asio::awaitable<std::size_t>(std::span<char> out)>;
  // Bytes the source holds that a read would take without waiting.
  using Ready = std::function<std::size_t()>;

  // With a `piece_limit` above kMultipartPiece, a piece keeps gathering past
  // kMultipartPiece bytes while `ready` says more has arrived, up to about
  // `piece_limit`: a fast client gives large pieces, and a client that pauses
  // still has what it sent handed on.
  MultipartReader(std::string boundary, Source source, std::size_t piece_limit = kMultipartPiece,
                  Ready ready = {});
  // Reads the request's body; the router's body limit (413) becomes a too_large error.
  MultipartReader(std::string boundary, Request& request,
                  std::size_t piece_limit = kMultipartPiece);

  // The next field's headers; nothing once the closing delimiter is read. Data
  // of the current field not yet taken is skipped.
  asio::awaitable<std::optional<MultipartField>> next_field();
  // The next piece of the current field's data (never empty); nothing at its end.
  asio::awaitable<std::optional<std::string>> next_piece();
  // Hands back a piece that has been consumed: its storage gathers a later
  // piece, so a long stream of large pieces reuses the same few buffers.
  void recycle(std::string spent) { spare_ = std::move(spent); }

 private:
  enum class Phase { preamble, headers, data, between, done };

  asio::awaitable<bool> fill();
  asio::awaitable<void> skip_preamble();
  asio::awaitable<void> after_delimiter();
  asio::awaitable<MultipartField> read_headers();

  std::string delimiter_;  // "\r\n--" + boundary
  Source source_;
  std::size_t piece_limit_;
  std::size_t read_size_;  // large pieces are read in large steps
  Ready ready_;
  std::string buffer_;
  std::string spare_;
  bool eof_ = false;
  Phase phase_ = Phase::preamble;
};

}  // namespace http
