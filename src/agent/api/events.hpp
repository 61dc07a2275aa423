#pragma once
// The page's change stream: GET /api/v1/ws upgraded to a WebSocket on which the
// agent sends one text frame {"type":"changed"} for every change notice, so the
// page re-reads what it shows instead of polling.
//
// Checks, after the guard and in this order: the framework's upgrade checks
// (`check_websocket_upgrade`: 400, 405 or 426, answered {"error":"request
// rejected"}), then an Origin equal to the agent's own ("WebSocket origin
// rejected"), then a Sec-WebSocket-Protocol list holding both "tavorin" and the
// API token as items, compared byte for byte ("WebSocket token rejected"). The
// 101 names the subprotocol "tavorin" and never the token. A request that
// passes these checks marks its connection proved (`Request::prove_connection`).
//
// The stream takes no lock of the shared state. It ends, by closing the
// connection without a Close frame of its own, when `handed_off` is cancelled,
// the change channel closes, the page sends Close, the connection ends or a
// read or write fails. Pings are answered underneath; other frames from the page
// are ignored. A notice never waits for a slow page: a page more than the
// channel's capacity behind gets one frame for what it missed.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"
#include "runtime/cancellation.hpp"

namespace state {
class State;
}

namespace api {

namespace asio = boost::asio;

asio::awaitable<http::Response> events(std::shared_ptr<state::State> state,
                                       runtime::CancellationToken handed_off,
                                       http::Request& request);

}  // namespace api
