#pragma once
// Accepting a WebSocket upgrade from a handler.
#include <string>

#include "agent/http/message.hpp"

namespace http {

// The framework's checks of an upgrade request: GET (else 405), a Connection
// header with the token "upgrade", Upgrade "websocket", a Sec-WebSocket-Key of at most 24
// characters and Sec-WebSocket-Version "13" (else 400), and a connection that can be upgraded, i.e.
// HTTP/1.1 (else 426). Throws `Rejection` when one fails.
void check_websocket_upgrade(const Request& request);

// The 101 answer that hands the connection to `session`, naming `subprotocol`
// in Sec-WebSocket-Protocol when it is not empty. Runs the checks above first.
Response accept_websocket(const Request& request, std::string subprotocol,
                          WebSocketSession session);

}  // namespace http
