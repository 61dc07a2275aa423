#pragma once
// The request guard of the loopback API: only the agent's own page, loaded from
// its own address, may read; only that page holding the per-run token may change.
#include <string>
#include <string_view>

#include "agent/http/message.hpp"
#include "agent/http/router.hpp"

namespace http {

// Fixed for the life of the process.
struct GuardConfig {
  std::string host;    // "127.0.0.1:" and the bound port: the only accepted Host
  std::string origin;  // "http://" and `host`: the only accepted Origin
  std::string token;   // the per-run API token
};

inline constexpr std::string_view kTokenHeader = "x-tavorin-token";
inline constexpr std::string_view kSessionPath = "/api/v1/session";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'";
inline constexpr std::string_view kGuardRejectionBody =
    R"({"error":"local origin or authentication rejected"})";
inline constexpr std::string_view kRequestRejectedBody = R"({"error":"request rejected"})";

// Whether the request passes the Host, Origin, session-path and change checks.
bool admitted(const GuardConfig& config, const Request& request);

// The guard's own 403: JSON content type and nothing else.
Response guard_rejection();

// Replaces an error answer that is not JSON by {"error":"request rejected"} with
// the same status and no other header.
void rewrite_rejection(Response& response);

// Sets the five security headers, replacing any value a handler gave them.
void add_security_headers(Response& response);
// The same five headers with another content security policy (the phone listener's).
void add_security_headers(Response& response, std::string_view policy);

// An error answer of the server itself, before the guard could run (a malformed
// request, an oversized header): {"error":"request rejected"} with the security headers.
Response server_rejection(int status);

// The guard as the outermost layer of the router. A request it admits that
// shows the token (every change does) marks its connection proved
// (`Request::prove_connection`).
Middleware protect(GuardConfig config);

}  // namespace http
