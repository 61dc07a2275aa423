#pragma once
// The peer listener. A connection from an address that is not local is closed
// at once without a byte. Every other one is taken off the kernel's queue at
// once, always (only a shortage of descriptors pauses the accepts), and waits
// in its address's line for a place among `State::handshakes` (16 in all, 4
// per address; see state/handshakes.hpp and runtime/places.hpp). The lines are
// served in turn, one address after another, whenever a place may have come
// free: a place given back, a connection the agent now waits on past its
// grace, an arrival, a grace ending. Each connection in a line is watched until
// its first bytes arrive or its client goes. At a cap an unproved connection
// the agent has waited on longest gives its place, a paired device's last, and
// only past its grace. A line holds at most 32 connections and the
// lines 256 in all; past that the line (the longest one, at the total) closes
// without a byte its connection waited on longest, and a connection whose
// client has gone leaves its line at once. Places taken and connections a
// line gave up are summed into the WARN "peer handshakes at their limit"
// (target tavorin_agent::network, fields `reclaimed` and `refused`:
// connections since the line before), at most one per `Timing::handshake_log`
// (a minute). The agent's own dials have permits of their own
// (`State::dial_slots`). Every admitted connection runs a responder session as
// a member of the state's task group, and its error is logged at DEBUG
// "incoming connection ended" (target tavorin_agent::network); a connection
// that gave its place ends with "handshake place taken by a newer connection".
//
// Accept failures: a wake with nothing to accept waits again; a failure of the
// one pending connection (ECONNABORTED, EPROTO, EPERM, EINTR and the network
// errors accept(2) passes on) goes on at once, unlogged; a shortage
// (EMFILE, ENFILE, ENOBUFS, ENOMEM, a socket the runtime cannot register, or
// any error not named here) pauses 100 ms and goes on, with one WARN "LAN
// listener paused" (field `error`) per run of failures. Only a failure of the
// listener itself (EBADF, EINVAL, ENOTSOCK, or its readiness wait) ends the loop.
#include <sys/socket.h>

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/error.hpp"

namespace state {
class State;
}

namespace network {

// accept4(2) as the loop calls it: the accepted descriptor (close-on-exec,
// non-blocking) or -1 with errno set. Tests put failures in its place.
using AcceptCall = std::function<int(int listener, sockaddr* from, socklen_t* length)>;

// Runs the accept loop and serves the lines until the listener fails, and
// returns that error. A stop of the state's task group ends it with
// operation_aborted instead.
boost::asio::awaitable<tavorin::Error> listen(boost::asio::ip::tcp::acceptor listener,
                                              std::shared_ptr<state::State> state,
                                              AcceptCall accept = {});

// Spawns the accept task into the state's task group: the loop, then ERROR
// "LAN listener failed" (target tavorin_agent, field `error`) when it returns.
void start_listener(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::acceptor listener,
                    std::shared_ptr<state::State> state);

}  // namespace network
