/*
 * Guards each request of the local API: admitted checks the Host, the Origin, the fetch site of
 * the session path, and for methods other than GET and HEAD an exact Origin plus a non-empty
 * matching token; a refused request gets a 403 JSON answer. protect wraps the handler chain so
 * admitted requests carrying the token prove their connection, and handler answers from 400 to 599
 * that are not JSON are replaced by a generic JSON body before the security headers are set.
 */
#include "agent/http/guard.hpp"

#include <memory>

namespace http {

namespace {

// Allows tab and bytes 0x20 to 0x7e only; a Host with any other byte is refused before it is
// compared.
bool visible_ascii(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

bool equals(std::optional<std::string_view> value, std::string_view expected) {
  return value && *value == expected;
}

asio::awaitable<Response> guarded(std::shared_ptr<const GuardConfig> config, Request& request,
                                  const Handler& next) {
  // Refused requests never reach next.
  if (!admitted(*config, request)) co_return guard_rejection();
  // Only the page holds the token: its connection is the last to give its place.
  // A change has shown it to be admitted; a read may show it as well.
  if (!config->token.empty() && equals(request.header(kTokenHeader), config->token))
    request.prove_connection();
  Response response = co_await next(request);
  // Runs after the handler so its error answers take the JSON shape; the headers below are then
  // set on every answer that passed the guard.
  rewrite_rejection(response);
  add_security_headers(response);
  co_return response;
}

}  // namespace

bool admitted(const GuardConfig& config, const Request& request) {
  const auto host = request.header("host");
  if (!host || !visible_ascii(*host) || *host != config.host) return false;

  const auto origin = request.header("origin");
  // An absent Origin passes here; a present one must match exactly.
  if (origin && *origin != config.origin) return false;

  if (request.path() == kSessionPath && !equals(request.header("sec-fetch-site"), "same-origin"))
    return false;

  if (request.method != "GET" && request.method != "HEAD") {
    // For changes the Origin must be present and exact, unlike the check above where absence
    // passed.
    if (!equals(origin, config.origin)) return false;
    const auto token = request.header(kTokenHeader);
    if (!token || token->empty() || *token != config.token) return false;
  }
  return true;
}

Response guard_rejection() {
  return json_response(403, std::string(kGuardRejectionBody));
}

void rewrite_rejection(Response& response) {
  if (response.status < 400 || response.status > 599) return;
  const auto type = response.headers.get("content-type");
  // The 16-character prefix is "application/json", so "application/json; charset=utf-8" is kept as
  // the handler wrote it.
  if (type && visible_ascii(*type) && type->substr(0, 16) == "application/json") return;
  response = json_response(response.status, std::string(kRequestRejectedBody));
}

void add_security_headers(Response& response) {
  add_security_headers(response, kContentSecurityPolicy);
}

void add_security_headers(Response& response, std::string_view policy) {
  response.headers.set("content-security-policy", std::string(policy));
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("referrer-policy", "no-referrer");
  response.headers.set("cache-control", "no-store");
}

Response server_rejection(int status) {
  Response r = json_response(status, std::string(kRequestRejectedBody));
  add_security_headers(r);
  return r;
}

Middleware protect(GuardConfig config) {
  auto shared = std::make_shared<const GuardConfig>(std::move(config));
  // One const config is shared by every request through the captured shared_ptr.
  return [shared](Request& request, const Handler& next) { return guarded(shared, request, next); };
}

}  // namespace http
