#pragma once
// Typed input of handlers: JSON bodies, query strings, path parameters.
//
// A request type T provides `static T read(const protocol::json::Value&)` (usually
// through `json::read_struct`, which takes the object form and the array form)
// for bodies, and `static T read(const Form&)` for queries. Malformed input is
// refused with the framework's statuses: 415 without a JSON content type, 413
// over the body limit, 400 for a body that is not JSON or cannot be read, 422 for
// JSON of the wrong shape, 400 for an unusable query.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/http/answers.hpp"
#include "agent/http/message.hpp"
#include "protocol/json.hpp"

namespace http {

// application/json, or any application type with the "+json" suffix; parameters allowed.
bool is_json_content_type(std::string_view content_type);

// The body parsed as JSON, after the content-type and size checks.
asio::awaitable<protocol::json::Value> json_value(Request& request);

// Reads `value` as T; a data error becomes 422.
template <typename T>
T read_json(const protocol::json::Value& value) {
  try {
    return T::read(value);
  } catch (const protocol::json::Error& e) {
    throw Rejection(e.category() == protocol::json::Category::syntax ? 400 : 422);
  }
}

template <typename T>
asio::awaitable<T> json_body(Request& request) {
  auto value = co_await json_value(request);
  co_return read_json<T>(value);
}

// Decoded key-value pairs of a query string or form, in order.
using Form = std::vector<std::pair<std::string, std::string>>;

// Form decoding: "+" is a blank, "%XX" a byte (a malformed escape stays as it is).
// A key or value that does not decode to UTF-8 is refused with 400.
Form parse_form(std::string_view raw);

// The one value of `key`; 400 when it is missing or given more than once.
std::string single_value(const Form& form, std::string_view key);

template <typename T>
T query(const Request& request) {
  return T::read(parse_form(request.query()));
}

// Percent-decoding of a path segment (no "+" rule); nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view raw);

}  // namespace http
