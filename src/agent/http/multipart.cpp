/*
 * Parses multipart/form-data as a state machine over one growing buffer, moving phase_ through
 * preamble, headers, data, between and done. fill() appends one read from the source;
 * skip_preamble, after_delimiter and read_headers consume the buffer and advance the phase, and
 * next_piece hands out data up to a delimiter but never into a tail that might start one.
 * next_field first drains any untaken data of the current field, so a caller may skip fields.
 * parse_parameters serves both Content-Disposition and the boundary of a content type. Size limits
 * raise too_large errors; an early end or bad syntax raises malformed ones.
 */
#include "agent/http/multipart.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/http/answers.hpp"
#include "protocol/text.hpp"

namespace http {

namespace {

// The least each fill asks for; a large piece limit raises it to piece_limit/8.
constexpr std::size_t kReadSize = 64 * 1024;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Only spaces and tabs are trimmed, never line breaks.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The parameters after a header value's first item: `; key=value` with a token
// or a quoted string (backslash escapes one character). Nothing when a quoted
// string does not end.
std::optional<Parameters> parse_parameters(std::string_view s) {
  // The text before the first ';' is the item itself and is skipped; a value with no ';' has no
  // parameters.
  Parameters out;
  const auto semicolon = s.find(';');
  if (semicolon == std::string_view::npos) return out;
  s.remove_prefix(semicolon + 1);
  while (!s.empty()) {
    const auto end_of_key = s.find_first_of("=;");
    const std::string key = lower(trim_blanks(s.substr(0, end_of_key)));
    // A key with no '=' (as in "; flag; a=b") is dropped and scanning resumes after its ';'.
    if (end_of_key == std::string_view::npos || s[end_of_key] == ';') {
      s.remove_prefix(end_of_key == std::string_view::npos ? s.size() : end_of_key + 1);
      continue;
    }
    s.remove_prefix(end_of_key + 1);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // An escape takes the next character whatever it is, so \" adds a quote instead of closing
        // the string.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value += s[i];
        }
      }
      if (!closed) return std::nullopt;
      // Anything between the closing quote and the next ';' is ignored: name="a"x; b=c gives name
      // a and b c.
      s.remove_prefix(i + 1);
      const auto next = s.find(';');
      s.remove_prefix(next == std::string_view::npos ? s.size() : next + 1);
    } else {
      const auto next = s.find(';');
      value = std::string(trim_blanks(s.substr(0, next)));
      s.remove_prefix(next == std::string_view::npos ? s.size() : next + 1);
    }
    // Keys were lowercased, so Name= and name= are the same key; a parameter with an empty key is
    // dropped.
    if (!key.empty()) out.emplace_back(key, std::move(value));
  }
  return out;
}

[[noreturn]] void fail(MultipartError::Kind kind, const char* text) {
  throw MultipartError(kind, text);
}

// Each line needs a colon after a nonempty name; lines other than Content-Disposition are skipped,
// and a repeated name or filename keeps its first value.
MultipartField parse_headers(std::string_view block) {
  MultipartField field;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      fail(MultipartError::Kind::malformed, kMultipartMalformed);
    if (!iequals(trim_blanks(line.substr(0, colon)), "content-disposition")) continue;
    const auto parameters = parse_parameters(line.substr(colon + 1));
    if (!parameters) fail(MultipartError::Kind::malformed, kMultipartMalformed);
    for (const auto& [key, value] : *parameters) {
      // Browsers write names as raw UTF-8 (Chromium turns `"` into %22, which
      // stays as it is); anything that is not UTF-8 is replaced, never refused.
      if (key == "name" && !field.name) field.name = protocol::text::sanitize_utf8(value);
      if (key == "filename" && !field.filename)
        field.filename = protocol::text::sanitize_utf8(value);
    }
  }
  return field;
}

// Only the body-limit refusal (413) becomes a too_large MultipartError; every other Rejection and
// source failure passes through.
asio::awaitable<std::size_t> read_request(Request& request, std::span<char> out) {
  try {
    co_return co_await request.read_some(out);
  } catch (const Rejection& r) {
    if (r.status() != 413) throw;
  }
  fail(MultipartError::Kind::too_large, kMultipartTooLarge);
}

}  // namespace

// The media type is the text before the first ';', trimmed; a boundary parameter that is empty
// counts as none.
std::optional<std::string> form_boundary(std::string_view content_type) {
  if (!iequals(trim_blanks(content_type.substr(0, content_type.find(';'))), "multipart/form-data"))
    return std::nullopt;
  const auto parameters = parse_parameters(content_type);
  if (!parameters) return std::nullopt;
  for (const auto& [key, value] : *parameters)
    if (key == "boundary") return value.empty() ? std::nullopt : std::optional(value);
  return std::nullopt;
}

// piece_limit is raised to at least kMultipartPiece, and reads scale with it: a 4 MiB limit gives
// 512 KiB reads, anything below 512 KiB keeps 64 KiB.
MultipartReader::MultipartReader(std::string boundary, Source source, std::size_t piece_limit,
                                 Ready ready)
    : delimiter_("\r\n--" + boundary),
      source_(std::move(source)),
      piece_limit_(std::max(piece_limit, kMultipartPiece)),
      read_size_(std::max(kReadSize, piece_limit_ / 8)),
      ready_(std::move(ready)),
      buffer_("\r\n") {}
// The buffer starts with a line break so that a delimiter at the very start of
// the body is found like every later one.

MultipartReader::MultipartReader(std::string boundary, Request& request, std::size_t piece_limit)
    : MultipartReader(
          std::move(boundary),
          [&request](std::span<char> out) { return read_request(request, out); }, piece_limit,
          [&request] { return request.ready(); }) {}

// After the source has ended it is never read again; a failing read shrinks the buffer back so no
// unread bytes ever look like data.
asio::awaitable<bool> MultipartReader::fill() {
  if (eof_) co_return false;
  const std::size_t used = buffer_.size();
  buffer_.resize(used + read_size_);
  std::size_t got = 0;
  try {
    got = co_await source_(std::span(buffer_).subspan(used));
  } catch (...) {
    buffer_.resize(used);
    throw;
  }
  buffer_.resize(used + got);
  if (got == 0) eof_ = true;
  co_return got > 0;
}

asio::awaitable<void> MultipartReader::skip_preamble() {
  for (;;) {
    const auto at = buffer_.find(delimiter_);
    if (at != std::string::npos) {
      buffer_.erase(0, at + delimiter_.size());
      phase_ = Phase::between;
      co_return;
    }
    // Only a tail that may start a delimiter is worth keeping.
    if (buffer_.size() >= delimiter_.size())
      buffer_.erase(0, buffer_.size() - (delimiter_.size() - 1));
    // A body that ends before any delimiter is truncated.
    if (!co_await fill()) fail(MultipartError::Kind::malformed, kMultipartTruncated);
  }
}

// After a delimiter: "--" closes the body; otherwise blanks, then a line break.
asio::awaitable<void> MultipartReader::after_delimiter() {
  // The loop waits until two bytes after any blanks are buffered, so both the "--" and the
  // line-break checks see whole text.
  std::size_t blanks = 0;
  for (;;) {
    while (blanks < buffer_.size() && is_blank(buffer_[blanks])) ++blanks;
    if (buffer_.size() >= blanks + 2) break;
    // A run of blanks longer than the header limit is refused as too large, so padding cannot grow
    // the buffer without bound.
    if (blanks > kMultipartHeaderLimit)
      fail(MultipartError::Kind::too_large, kMultipartHeadersTooLarge);
    if (!co_await fill()) fail(MultipartError::Kind::malformed, kMultipartTruncated);
  }
  // "--" only counts right after the delimiter; whatever follows it, the epilogue, is dropped and
  // never read.
  if (blanks == 0 && buffer_.compare(0, 2, "--") == 0) {
    phase_ = Phase::done;
    buffer_.clear();
    co_return;
  }
  // After blanks only a line break may follow; anything else is malformed.
  if (buffer_.compare(blanks, 2, "\r\n") != 0)
    fail(MultipartError::Kind::malformed, kMultipartMalformed);
  buffer_.erase(0, blanks + 2);
  phase_ = Phase::headers;
}

asio::awaitable<MultipartField> MultipartReader::read_headers() {
  for (;;) {
    // No header at all is a blank line right away.
    if (buffer_.compare(0, 2, "\r\n") == 0) {
      buffer_.erase(0, 2);
      break;
    }
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The limit includes the closing blank line, hence end + 4.
      if (end + 4 > kMultipartHeaderLimit)
        fail(MultipartError::Kind::too_large, kMultipartHeadersTooLarge);
      MultipartField field = parse_headers(std::string_view(buffer_).substr(0, end));
      buffer_.erase(0, end + 4);
      phase_ = Phase::data;
      co_return field;
    }
    // Without the blank line yet, a buffer past the limit cannot hold valid headers any more.
    if (buffer_.size() > kMultipartHeaderLimit)
      fail(MultipartError::Kind::too_large, kMultipartHeadersTooLarge);
    if (!co_await fill()) fail(MultipartError::Kind::malformed, kMultipartTruncated);
  }
  phase_ = Phase::data;
  co_return MultipartField{};
}

asio::awaitable<std::optional<MultipartField>> MultipartReader::next_field() {
  // The preamble is skipped only on the first call; draining the current field's data ends in the
  // between phase, so the following checks run in this order.
  if (phase_ == Phase::preamble) co_await skip_preamble();
  while (phase_ == Phase::data) {
    const std::optional<std::string> skipped = co_await next_piece();
    if (!skipped) break;
  }
  if (phase_ == Phase::between) co_await after_delimiter();
  if (phase_ == Phase::done) co_return std::nullopt;
  MultipartField field = co_await read_headers();
  co_return field;
}

asio::awaitable<std::optional<std::string>> MultipartReader::next_piece() {
  if (phase_ != Phase::data) co_return std::nullopt;
  // Room for a whole piece up front: gathering it never moves what is there.
  buffer_.reserve(piece_limit_ + read_size_ + delimiter_.size());
  std::size_t scanned = 0;  // no delimiter starts before this
  for (;;) {
    const auto at = buffer_.find(delimiter_, scanned);
    // A delimiter at the front ends the field: it is consumed and an empty optional returned, so
    // next_piece never yields an empty piece.
    if (at == 0) {
      buffer_.erase(0, delimiter_.size());
      phase_ = Phase::between;
      co_return std::nullopt;
    }
    // A tail that may begin a delimiter is never data yet.
    const std::size_t safe = at != std::string::npos ? at
                             : buffer_.size() >= delimiter_.size()
                                 ? buffer_.size() - (delimiter_.size() - 1)
                                 : 0;
    // Gathering goes on only with no delimiter in sight and more to read: up to kMultipartPiece
    // bytes always, then up to piece_limit while ready_ reports bytes waiting.
    const bool gathering = at == std::string::npos && !eof_;
    const bool more_wanted =
        gathering && (buffer_.size() < kMultipartPiece + delimiter_.size() ||
                      (buffer_.size() < piece_limit_ + delimiter_.size() && ready_ && ready_() > 0));
    // With safe at 0 (a buffer shorter than the delimiter) it reads more even when not gathering.
    if (safe > 0 && !more_wanted) {
      // The piece takes the buffer itself; only the tail after it is copied.
      std::string piece = std::move(buffer_);
      // The spare buffer from recycle, if any, receives the tail, so its capacity is reused
      // instead of allocating anew.
      buffer_ = std::exchange(spare_, std::string());
      buffer_.assign(piece, safe);
      piece.resize(safe);
      co_return piece;
    }
    // No delimiter starts before safe, so the next find resumes there instead of rescanning the
    // whole buffer.
    scanned = safe;
    // An end of the source inside field data, with no delimiter, is truncation.
    if (!co_await fill()) fail(MultipartError::Kind::malformed, kMultipartTruncated);
  }
}

}  // namespace http
