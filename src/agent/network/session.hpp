#pragma once
// One TCP connection between two agents from its first byte to its last: the
// secure handshake, the identity checks, the Hello exchange, pairing or the
// pinned-key check, the Ready exchange bound to this very handshake, the
// registration as the device's one live session, the engine's run and the
// teardown that puts in-flight work back into resumable states.
//
// Failures, in the order they can arise: "handshake timed out" and the
// handshake's own errors; "device was revoked" (revoked in this run), "self
// connection", "discovered identity does not match Noise key" (initiator
// only), all three before any byte of Hello; the connection's send and receive
// errors; "peer hello timed out" (the peer's Hello not within
// `Timing::hello`); "missing device metadata" (the first record is not a
// Hello); "invalid device metadata"; the pairing's errors, or "device is not
// paired", "device is revoked" and "pinned key mismatch"; "too many
// authenticated sessions"; "peer ready timed out" (`Timing::ready`); "remote
// is not ready"; at registration the trust errors again and "duplicate
// session"; then the teardown's first store or file error, or else the
// engine's. Success means the session was told to close (replaced, revoked)
// and its teardown finished. A teardown that fails still does all the rest of
// its work (each partial file is cut back to its durable offset even when its
// pause cannot be saved). What it could not save (a full disk) a task of the
// agent's group saves again every `Timing::settle_retry`, one per device,
// until it is saved, the device has a session again or the agent stops.
// Every wait on the peer is bounded until registration; the run has no time
// limit.
//
// The handshake permit is held until the peer's Ready is accepted (through
// any pairing); a session permit is taken before Ready is sent and held until
// the session returns. An inbound connection's place records what ranks it at
// the caps (state/handshakes.hpp): each whole handshake message and record
// received, a key found paired in the store once the handshake ends (looked up
// only for inbound connections, before Hello); a pairing request listed for
// the user gives it back. When a newer connection takes it, the session ends
// with "handshake place taken by a newer connection" at whatever step it was. A session cancelled
// by the stop of the agent's task group skips its teardown (the next start's recovery does that
// work) and ends with operation_aborted. The session logs nothing: its callers do.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/state/handshakes.hpp"
#include "runtime/semaphore.hpp"

namespace state {
class State;
}

namespace network {

// What admits a connection until its Ready: a permit of the agent's dial budget,
// or an inbound connection's place among the handshakes.
struct HandshakePermit {
  std::optional<runtime::Semaphore::Permit> slot;
  std::unique_ptr<state::Handshakes::Place> place;
};

boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket stream,
                                     std::shared_ptr<state::State> state, HandshakePermit permit,
                                     bool initiator, bool pairing,
                                     std::optional<std::string> expected,
                                     std::optional<std::string> attempt);

// The duplicate-session rule: whether a new session with `token` and
// `preferred` replaces the registered one. Tokens compare as byte strings.
bool replaces(bool existing_preferred, const std::string& existing_token, bool preferred,
              const std::string& token);

}  // namespace network
