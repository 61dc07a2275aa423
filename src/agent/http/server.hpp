#pragma once
// The HTTP/1.1 server of the loopback API: keep-alive connections on a listener
// that start-up has already bound, each served by its own task, with a drain that
// lets the work in hand finish.
//
//   http::Server server(ex, std::move(listener), router.service());
//   server.start();
//   ... co_await shutdown_condition;
//   server.drain();
//   co_await server.drained();
//
// The drain stops accepting, closes idle keep-alive connections at once, lets a
// request being served finish (its answer says "Connection: close") and then
// closes its connection, and ends WebSocket streams at once: a page's change
// stream never ends by itself, so waiting for it would hold the shutdown for ever.
//
// Bounds against a local program that opens connections and sends nothing:
// - a request head must arrive within `head_time` of the connection's start or of
//   the previous answer (an idle keep-alive connection included); otherwise the
//   connection is closed without an answer. The start is when the kernel completed
//   the handshake: the time a client sat silent in its line, or in the backlog
//   while accepting paused, counts.
// - every connection is taken off the listener's queue at once, whatever the
//   places: a client's connect
//   never waits for the kernel's backlog to have room. At most `max_connections`
//   hold a place at once, at most `max_per_address` of them from one client
//   address when that is set; a connection that cannot have a place at once
//   waits in its address's line, unanswered and unread, and the lines are
//   served in turn, one address after another, never in arrival order across
//   addresses. Within a line one whose first bytes have arrived goes first,
//   then the newest silent one. A line holds `line_per_address`, the lines
//   `lines_total` in all: past either, the line (the longest one, at the
//   total) gives up its oldest silent connection, closed at once (its oldest
//   when none is silent); one whose client has gone leaves its line at once,
//   and so does one whose head time runs out before its whole head arrived. The lines count against
//   the descriptors: together at most a quarter of those above the reserve.
// - a newcomer gets a place by taking one (see `Admission`,
//   `runtime::Places`): at its address's share one of that address's own, at
//   `max_connections` anyone's. The one taken is closed without an answer
//   (with a reset when its client was holding up an answer, so that what it
//   never took goes at once), chosen by `runtime::giving_way`: the one the
//   server has waited on longest, and one marked proved
//   (`Request::prove_connection`) only once no unproved connection holds a
//   place there at all, whatever it is doing. The server waits on a
//   connection while it waits for the next request head (since the previous
//   answer, or since the connection's start), for more of a request body or
//   for the client to take an answer or a WebSocket frame (since that read or
//   write began to wait), and while it lingers after its last answer. A
//   request whose head has arrived when the server looks for it is the
//   server's to serve: its connection, like an open WebSocket between frames,
//   gives its place only once it waits on the client again. Answers go no
//   further ahead of a client that does not read than its window and 16 KiB,
//   so such a client soon is one the server waits on. For `newcomer_grace`
//   after its admission, once, a new connection's place is not taken for any
//   newcomer, of its own address or another's: time for its first request to
//   arrive over a slow link; so a place changes hands at most once per grace.
//   One that has served its last gives up its place at once.
// - while connections wait in lines or newcomers take places, the WARN "HTTP
//   connection limit reached; new connections wait" (target
//   tavorin_agent::http, fields `address` (the listener's), `limit`
//   (`max_connections`) and `episodes`), summed over `warning_interval` (the
//   first at once, then at most one line per interval with the episodes
//   since); an episode ends when a serve of the lines leaves none waiting and
//   takes no place. A connection a line gives up for a bound is summed into
//   the WARN "HTTP connection refused; too many from one address" (fields
//   `address`, `limit` (`line_per_address`) and `refused`), likewise.
// - the last `descriptor_reserve` descriptors below the soft limit are left to the
//   agent's own files: while fewer are free, accepting pauses (the WARN "HTTP
//   accept paused; few descriptors left", fields `address`, `reserve` and
//   `episodes`, summed likewise) and looks again every millisecond; the
//   clients then wait in the kernel's backlog. Should accepting fail for want
//   of descriptors or memory all the same, it tries again every 100 ms (one
//   WARN "HTTP accept failed; retrying", fields `address`, `error`, per
//   episode).
// - once a head has arrived, every read of its body and every write of its answer
//   (a WebSocket's frames included) that makes no progress for `progress_time`
//   closes the connection, and so does a body whose first `kSmallBody` bytes (all
//   of it when smaller: a claim, a JSON change) have not arrived within
//   `progress_time` of its head; on a connection marked proved the bound is
//   `proved_progress_time` instead (from then on, the request that marks it included). Bytes that
//   did arrive are still read after that time when the handler comes for them late. A download the
//   client reads, an upload it sends and a WebSocket that reads its frames go on however long they
//   last; the wait for a handler's own work (a file read, a lock) is not counted.
// - an answer with a `cut` token is ended by closing its connection as soon as
//   the token is cancelled, even while a write waits on the client.
//
// A request with Transfer-Encoding whose final coding is not "chunked", or with
// Transfer-Encoding on HTTP/1.0, has a body whose end cannot be found: it is
// answered 400 {"error":"request rejected"} and the connection is closed, so the
// body is never read as the next request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/router.hpp"

namespace http {

// The body bytes that must arrive within `ServerOptions::progress_time` of a head.
inline constexpr std::size_t kSmallBody = 64 * 1024;

struct ServerOptions {
  // Request header bytes accepted (Beast's own default is 8 KiB).
  std::size_t header_limit = 64 * 1024;
  // After an answer that leaves part of the request body unread, the connection
  // is closed; until then up to this many bytes are read and dropped, for at most
  // `linger_time`, so the client reads the answer instead of a reset.
  std::size_t linger_bytes = 1024 * 1024;
  std::chrono::milliseconds linger_time{2000};
  // Time allowed for the closing handshake of a WebSocket ended by the drain.
  std::chrono::milliseconds websocket_close_time{2000};
  // Time for a request head to arrive, from the connection's start or the previous answer.
  std::chrono::milliseconds head_time{30000};
  // Time a body read or an answer write may go without progress, and the time
  // from a head within which its first `kSmallBody` body bytes must arrive.
  std::chrono::milliseconds progress_time{30000};
  // `progress_time` for connections marked proved; the same when empty.
  std::optional<std::chrono::milliseconds> proved_progress_time;
  // Connections with a place at once (at least 1).
  std::size_t max_connections = 256;
  // Places one client address holds at once; 0 for no such share.
  std::size_t max_per_address = 0;
  // How long a new connection's place is shielded from every newcomer, once,
  // from its admission.
  std::chrono::milliseconds newcomer_grace{250};
  // Connections waiting for a place: per address, and in all (within a quarter
  // of the descriptors above `descriptor_reserve`).
  std::size_t line_per_address = 16;
  std::size_t lines_total = 256;
  // Every loopback address (127.0.0.2, ...) counts as 127.0.0.1: on the
  // loopback API any local program is one client, whichever address it binds.
  bool loopback_is_one_address = false;
  // The WARNs a client can repeat at will: at most one line per this interval.
  std::chrono::steady_clock::duration warning_interval = std::chrono::minutes(1);
  // Descriptors below the soft limit that connections never take.
  std::size_t descriptor_reserve = 64;
  // The server's own error answers (a malformed or oversized request head), given
  // the status; `server_rejection` when empty.
  std::function<Response(int status)> rejection;
};

// The loopback API's options. Every client is this computer's, whichever
// loopback address it connects from, so there is one address and one line, as
// long as all the lines may be.
ServerOptions loopback_options();

class Server {
 public:
  // `listener` is open and bound (listening or not); `service` answers every request.
  Server(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor listener,
         Handler service, ServerOptions options = {});
  // Begins the drain when it has not begun; connections still open keep what they need.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Keeps `companion` until the listening socket has closed (the drain's first
  // step, or the server's end), then lets go of it at once, before open
  // connections drain: an RAII object there learns that the port takes no more
  // connections. Call before start().
  void hold_until_closed(std::shared_ptr<void> companion);

  // Starts accepting. Call once.
  void start();
  // Begins the drain; safe from any thread, more than once.
  void drain();
  // Completes once the drain has begun, the listener is closed and every connection
  // has ended.
  boost::asio::awaitable<void> drained();
  // As drained(), but once `limit` has passed every connection still open is
  // closed, whatever it was doing; gives how many were (0 when none was left).
  boost::asio::awaitable<std::size_t> drained_within(std::chrono::milliseconds limit);

  // Connections with a place right now, and those waiting in lines (for
  // tests and diagnostics).
  std::size_t connections() const;
  std::size_t waiting() const;

  struct Impl;  // opaque outside server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
