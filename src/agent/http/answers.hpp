#pragma once
// The error and success answers shared by every handler of the local API.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "agent/http/message.hpp"
#include "protocol/error.hpp"

namespace http {

// {"error": message}, compact.
std::string error_json(std::string_view message);

// A refusal by the HTTP layer itself before a handler does its own work: an
// unsupported method, an oversized or malformed body, a bad query. It answers
// its bare status with a plain-text body; the guard turns that into
// {"error":"request rejected"} on the way out.
class Rejection : public std::exception {
 public:
  explicit Rejection(int status) : status_(status) {}
  int status() const noexcept { return status_; }
  const char* what() const noexcept override { return "request rejected by the HTTP layer"; }
  Response answer() const;

 private:
  int status_;
};

// The failure of a local API handler. Every project error converts into one,
// so a handler simply throws (or lets through) `tavorin::Error`; the router
// answers it. The answer shows only the outermost message.
class ApiError : public std::exception {
 public:
  ApiError(tavorin::Error error) : error_(std::move(error)) {}  // NOLINT: converts implicitly
  const tavorin::Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.what(); }
  // 400 {"error": the outermost message}.
  Response answer() const;

 private:
  tavorin::Error error_;
};

// The success answer of actions on existing records: 200 {"ok":true}.
Response ok();

// A file for the browser to save: 200, "application/octet-stream", the name
// (made safe, then every byte but A-Z, a-z and 0-9 as "%XX") only in the
// disposition's `filename*`, and `size` as the declared length. The body is cut
// to `size`: a source that grew since its size was recorded never sends a byte
// past the declared length (a keep-alive client would read it as the next
// answer); one that ends early ends the answer early, and the server then closes
// the connection.
Response attachment(std::string_view name, std::uint64_t size, BodyPieces body);

}  // namespace http
