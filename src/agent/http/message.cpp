/*
 * Implements the header list, the split of a request target into path and query, path-parameter
 * decoding and the body reads that enforce the route's body limit. Header lookups scan the field
 * vector in order with an ASCII case-insensitive compare, so get returns the first match and set
 * drops every duplicate before appending. Request::read_body drives Request::read_some, which
 * wraps the BodySource and turns any overrun of body_limit into a 413; read_body turns any other
 * read failure into a 400. TextBody lets a prepared string stand in for a connection.
 */
#include "agent/http/message.hpp"

#include <algorithm>
#include <cstring>

#include "agent/http/answers.hpp"
#include "agent/http/extract.hpp"
#include "protocol/text.hpp"

namespace http {

namespace {

// Only A to Z fold; every other byte, UTF-8 bytes included, must match exactly.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

class TextBody final : public BodySource {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    // n never exceeds what is left, so once pos_ reaches the end every call returns 0, the
    // end-of-body signal.
    const std::size_t n = std::min(out.size(), text_.size() - pos_);
    std::memcpy(out.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> declared_length() const override { return text_.size(); }
  std::size_t ready() const override { return text_.size() - pos_; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Different lengths cannot match, so no byte is compared.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::size_t Headers::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // The erase compares without case, so setting "Content-Type" also removes "content-type", and
  // the new field moves to the end of the order.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::shared_ptr<BodySource> text_body(std::string text) {
  return std::make_shared<TextBody>(std::move(text));
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?', find gives npos and substr(0, npos) keeps the whole target.
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  // A target "/a?" gives an empty query while has_query is true, so the two cases stay
  // distinguishable.
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

bool Request::has_query() const {
  return target.find('?') != std::string::npos;
}

std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // Parameter names compare exactly, and the first match wins.
    if (k != name) continue;
    auto decoded = percent_decode(v);
    // A bad percent escape, or bytes that are not UTF-8 after decoding, refuse the request with
    // 400.
    if (!decoded || !protocol::text::valid_utf8(*decoded)) throw Rejection(400);
    return std::move(*decoded);
  }
  throw Rejection(500);  // a handler asked for a parameter its route does not have
}

asio::awaitable<std::size_t> Request::read_some(std::span<char> out) {
  if (!body) co_return 0;
  // Once an earlier call has gone past the limit, every later call refuses before reading.
  if (body_read_ > body_limit) throw Rejection(413);
  // Ask for one byte more than the limit allows, so a body exactly at the limit ends cleanly.
  const std::uint64_t left = body_limit - body_read_;
  // Example: limit 10 with 8 read leaves 2, so out is capped at 3 bytes; if the source gives 3,
  // the total 11 is refused with 413, while a body that ends at 10 gives 0 on the next call.
  if (out.size() > left) out = out.first(static_cast<std::size_t>(left) + 1);
  const std::size_t n = co_await body->read_some(out);
  body_read_ += n;
  if (body_read_ > body_limit) throw Rejection(413);
  co_return n;
}

asio::awaitable<std::string> Request::read_body() {
  std::string out;
  if (!body) co_return out;
  if (auto declared = body->declared_length()) {
    // A declared length over the limit is refused before a single byte is read.
    if (*declared > body_limit) throw Rejection(413);
    // Reserve only what a typical body needs: a declared length is a claim, not bytes.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, 1024 * 1024)));
  }
  char piece[16 * 1024];
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await read_some(piece);
    } catch (const Rejection&) {
      throw;
    } catch (const std::exception&) {
      throw Rejection(400);
    }
    if (n == 0) break;
    out.append(piece, n);
  }
  co_return out;
}

Response json_response(int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(json);
  return r;
}

}  // namespace http
