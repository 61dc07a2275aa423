#include "agent/api/events.hpp"

#include <string_view>
#include <utility>

#include "agent/http/websocket.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/race.hpp"

namespace api {

namespace {

constexpr std::string_view kSubprotocol = "tavorin";
constexpr std::string_view kChanged = R"({"type":"changed"})";

bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string_view trim(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

// Whether the offered subprotocols hold both "tavorin" and the token. The token
// is a secret: unlike header tokens it compares with case, byte for byte. A
// line that is not visible ASCII leaves nothing offered.
bool offers_token(const http::Headers& headers, std::string_view token) {
  bool named = false;
  bool authenticated = false;
  for (const auto& [name, value] : headers) {
    if (!http::iequals(name, "sec-websocket-protocol")) continue;
    if (!visible_ascii(value)) return false;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view item = trim(rest.substr(0, comma));
      named = named || item == kSubprotocol;
      authenticated = authenticated || item == token;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return named && authenticated;
}

// Keeps one read pending for the stream's whole life: the WebSocket layer
// answers pings and the page's Close only while a read waits.
asio::awaitable<void> read_until_end(http::WebSocket& socket) {
  for (;;) {
    const bool more = co_await socket.next_frame();
    if (!more) co_return;
  }
}

asio::awaitable<void> forward_notices(http::WebSocket& socket,
                                      runtime::Broadcast::Receiver& receiver,
                                      runtime::CancellationToken handed_off) {
  for (;;) {
    auto turn = co_await runtime::race(handed_off.cancelled(), receiver.recv());
    const auto& event = std::get<1>(turn.values);
    if (std::get<0>(turn.values) || !event || event->kind == runtime::BroadcastEvent::Kind::closed)
      break;
    // A notice or a lag report: either way the page has something to re-read.
    if (!co_await socket.send_text(kChanged)) break;
  }
  // Ends the pending read too, so the reader's end follows at once.
  socket.close_connection();
  co_return;
}

asio::awaitable<void> stream(http::WebSocket& socket,
                             std::shared_ptr<runtime::Broadcast::Receiver> receiver,
                             runtime::CancellationToken handed_off) {
  try {
    co_await runtime::race(read_until_end(socket),
                           forward_notices(socket, *receiver, std::move(handed_off)));
  } catch (const boost::system::system_error&) {
    // The server's drain cancelled the stream after closing it with "going away".
  }
  socket.close_connection();
  co_return;
}

}  // namespace

asio::awaitable<http::Response> events(std::shared_ptr<state::State> state,
                                       runtime::CancellationToken handed_off,
                                       http::Request& request) {
  http::check_websocket_upgrade(request);
  const auto origin = request.header("origin");
  if (!origin || *origin != state->origin) throw tavorin::Error("WebSocket origin rejected");
  if (!offers_token(request.headers, state->token))
    throw tavorin::Error("WebSocket token rejected");
  // The page's stream: its connection is the last to give its place.
  request.prove_connection();
  // Subscribed before the 101 goes out, so a change committed while the upgrade
  // completes is still announced; should the upgrade fail, the receiver goes
  // with the answer.
  auto receiver = std::make_shared<runtime::Broadcast::Receiver>(state->events.subscribe());
  co_return http::accept_websocket(request, std::string(kSubprotocol),
                                   [receiver, handed_off](http::WebSocket& socket) {
                                     return stream(socket, receiver, handed_off);
                                   });
}

}  // namespace api
