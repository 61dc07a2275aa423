#pragma once
// The phone listener of one session: an HTTP server of its own on the chosen
// private address, its routes behind `mobile::protect`, served until the session
// ends.
//
// The guard admits exactly one Host (the bound address and port) and, for every
// method but GET and HEAD and for any request that carries one, exactly one
// Origin (the listener's own); it answers 410 once the session is over, races
// each handler against the session's end (the end wins, also in the same
// instant), turns every error answer that is not exactly "application/json" into
// {"error":"mobile request rejected"} (413: "mobile file or session size limit
// exceeded") and sets the five security headers on every answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/message.hpp"
#include "agent/http/router.hpp"
#include "agent/mobile/session.hpp"
#include "runtime/cancellation.hpp"

namespace mobile {

inline constexpr std::string_view kPhonePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
inline constexpr std::uint64_t kClaimLimit = 1024;
// Connections one client address may hold open on the phone listener.
inline constexpr std::size_t kPerAddressLimit = 16;
// Room for the multipart framing of an upload beyond the file itself.
inline constexpr std::uint64_t kFileBodyMargin = 1'048'576;
// How long the connections may finish what they write once the session is
// over; what is still open then is closed.
inline constexpr std::chrono::milliseconds kDrainLimit{2'000};

// Cancels the session's `closed` token when it goes. The server holds it until
// its listening socket has closed; every way out of serving lets go of it.
class ClosedNotice {
 public:
  explicit ClosedNotice(runtime::CancellationToken closed) : closed_(std::move(closed)) {}
  ~ClosedNotice();
  ClosedNotice(const ClosedNotice&) = delete;
  ClosedNotice& operator=(const ClosedNotice&) = delete;

 private:
  runtime::CancellationToken closed_;
};

// The bound listener and the notice of its closing. Members go in reverse
// order: the socket closes before the notice fires.
struct MobileListener {
  std::shared_ptr<ClosedNotice> closed;
  boost::asio::ip::tcp::acceptor socket;
};

// How long a phone connection's body read or answer write may go without
// progress: a stranger's, and one that has shown the session cookie (a phone
// whose screen locks mid-transfer).
struct Pace {
  std::chrono::milliseconds progress{30000};
  std::chrono::milliseconds proved_progress{120000};
};

// The server's own error answer on the phone listener.
http::Response phone_rejection(int status);

// Serves `router` on `listener` until the session is cancelled, its deadline
// comes (then it ends the session first) or the task is cancelled (the
// agent's stop), with the bounds of `pace`; a request carrying the claiming
// browser's session cookie marks its connection proved
// (http::Request::prove_connection). Closes the socket at once, then drains
// the connections for at most kDrainLimit, closing what is left, then ends the
// session again, and returns: once the session is over it ends by itself,
// cancelled or not. A serving error is logged (WARN "mobile listener
// closed"). Spawn it in the agent's task group, which the stop waits for, on a
// strand made from the
// io_context (see `io_executor`); the server and every phone connection get
// strands of their own made from that io_context as well.
boost::asio::awaitable<void> serve(std::shared_ptr<Session> session, MobileListener listener,
                                   http::Handler router, Pace pace = {});

// The executor under `ex` when it is a strand, else `ex`. A session is opened
// on a desktop connection's strand; strands nested in it would serialise all
// phone traffic with that one connection.
boost::asio::any_io_executor io_executor(const boost::asio::any_io_executor& ex);

}  // namespace mobile
