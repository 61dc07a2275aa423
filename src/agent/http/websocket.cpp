/*
 * Checks that a request may become a WebSocket connection and builds the 101 answer that hands the
 * connection over. The checks run in a fixed order, so a request with several faults is rejected
 * by the first one. accept_websocket calls check_websocket_upgrade itself, so it throws
 * `Rejection` before any response exists.
 */
#include "agent/http/websocket.hpp"

#include "agent/http/answers.hpp"

namespace http {

namespace {

constexpr std::size_t kMaxWebSocketKey = 24;

// Looks for `token` among the comma-separated items, trimming spaces and tabs and ignoring letter
// case. For example, "keep-alive, Upgrade" matches "upgrade".
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void check_websocket_upgrade(const Request& request) {
  if (request.method != "GET") throw Rejection(405);
  const auto connection = request.header("connection");
  if (!connection || !has_token(*connection, "upgrade")) throw Rejection(400);
  const auto upgrade = request.header("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) throw Rejection(400);
  // A missing header compares unequal to optional("13"), so both an absent version and any other
  // version give 400.
  if (request.header("sec-websocket-version") != std::optional<std::string_view>("13"))
    throw Rejection(400);
  // Beast refuses a key longer than a client ever makes (24 characters) with its
  // own plain-text answer; refuse it here so the page gets the usual JSON one.
  const auto key = request.header("sec-websocket-key");
  if (!key || key->size() > kMaxWebSocketKey) throw Rejection(400);
  // This check runs last, so a malformed HTTP/1.0 request gets 400 rather than 426.
  if (request.version < 11) throw Rejection(426);
}

Response accept_websocket(const Request& request, std::string subprotocol,
                          WebSocketSession session) {
  check_websocket_upgrade(request);
  Response r;
  r.status = 101;
  if (!subprotocol.empty()) r.headers.add("sec-websocket-protocol", std::move(subprotocol));
  r.websocket = std::move(session);
  return r;
}

}  // namespace http
