#pragma once
// Pairing: the one moment a user decides whom to trust. It runs inside the peer
// session of every connection whose preamble asks for pairing, on both ends. The
// two agents commit to a secret nonce each, then open it; both show the same
// security code, bound to this handshake, as a `PairAttempt` in `State.pairings`;
// when both users approve, each pins the other's static key with `Store::pin`.
//
// `pair` reads and writes the connection itself, one record at a time, and every
// receive it gives up is one that took nothing: the record after its last one
// (the peer's Ready) is still there for the session.
//
// Who may ask. A pairing request proves nothing, so a stranger's holds nothing
// another address needs: at most one under way or listed per address, 4 of
// them listed at once, and the room (state/pairing_room.hpp) says which may be
// listed: a listed one keeps its place for `Timing::pairing_hold` (a user
// comparing the code), then, when strangers fill the list, the undecided one
// listed longest gives way to a newcomer and ends as declined; an address
// whose request ended without the user's approval (declined, given way,
// expired, a failed exchange) waits a growing penalty before its next is
// listed, and such addresses' requests fill 3 of the 4 places at most. A
// newcomer that finds no room waits, silent, for its turn at the next opening
// (a hold ending, a listing cleared): addresses that wasted nothing first,
// then the one waiting longest. The user's own pairing, started here (the
// initiator's), is neither counted nor ever displaced. Once listed, the
// connection gives back its place among the handshakes: the list bounds it.
//
// Start, in this order; nothing is registered and no Deny is sent:
//   "pairing already pending from this address"
//                                a stranger's request from an address that has
//                                one under way or listed (the responder's
//                                only); with a place at the peer port, only
//                                after `Timing::commitment`, unless its place
//                                is taken first
//   "pairing requests from this address held back for N s after unapproved ones; ask again later"
//                                its address's penalty lasts longer than
//                                `Timing::commitment` (the responder's only);
//                                with a place at the peer port, a shorter one
//                                is waited out, silent, and a longer one
//                                refused after that time; the WARN "pairing
//                                requests held back" (`requests`, `addresses`
//                                held back then), summed per `Timing::pairing_log`
//   "device was revoked"         revoked in this run
//   "pinned identity changed"    a trust record with another key
//   "device is revoked; explicitly initiate pairing locally first"
//                                revoked trust without an unexpired grant (for the
//                                handed-down attempt id, when there is one)
//   "too many pairing attempts"  no room: 4 strangers' attempts listed, each
//                                approved here or within its hold (the
//                                responder's only, without a place at the
//                                peer port; with one, it waits its turn after
//                                the exchange)
//   "pairing already pending"    an attempt of the same device is registered
//   store and key-generator errors as they are
// The peer's gate is held for these checks only.
//
// Commitment exchange, bounded by `Timing::commitment` as a whole; no Deny:
//   "pairing commitment exchange timed out", "expected commitment" (not a Commit
//   of exactly 64 bytes), "expected nonce opening", the hex decoder's error
//   (transport::crypto::decode_hex), "invalid nonce commitment", send and
//   receive errors.
//
// Then the attempt is registered (one change notice). A stranger's waits for
// its turn first while its place at the peer port lasts, `Timing::commitment`
// at most; "too many pairing attempts", without Deny, when it had none by then
// (at once without a place). Then the users decide. The
// decisions, the wait for the gate, the final checks and the pin share one limit,
// `Timing::decision`; `PairAttempt::expires_at` is registration plus that limit.
// Whatever the outcome, the attempt is cleared and the grant copied at the start
// consumed (when it is still the device's grant). Every failure from here on then
// sends Deny (its own failure ignored) and throws:
//   "pairing expired", "pairing declined" (a false decision, the decision channel
//   closed, or the peer's Deny), "invalid pairing message" (any other record, or an
//   Approve for another session), "device authorization changed during pairing"
//   (revoked in this run, or the trust record is not the one seen at the start),
//   "re-pair authorization changed during pairing" (a revoked device's grant gone,
//   replaced or expired), send, receive and store errors (a file-data record:
//   "application data before authorization").
// A pin that completed is a success even when the limit passed meanwhile.
//
// Success: the peer's key is pinned, with the clean-up's one change notice. A
// pairing that is cancelled (its session dropped) is abandoned: the attempt and
// grant are cleared, no Deny is sent, and the cancellation propagates. Nothing
// is logged: the session reports the error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/state/state.hpp"
#include "protocol/records.hpp"

namespace transport {
class Connection;
}

namespace network {

// Who asks, at the responder: the address of the request, and the
// connection's place among the handshakes (none where a test drives the
// pairing by hand). Each record of the commitment exchange restarts the
// agent's wait on the place; once the attempt is listed it gives the place back.
struct Asker {
  std::string address;
  state::Handshakes::Place* place = nullptr;
};

// `peer` is the device of the peer's Hello, already checked by the session;
// `attempt` is the id the pairing endpoint chose, absent on the responder.
boost::asio::awaitable<void> pair(std::shared_ptr<state::State> state,
                                  transport::Connection& connection, protocol::Device peer,
                                  bool initiator, std::optional<std::string> attempt,
                                  Asker asker = {});

// Removes a finished attempt: the device's grant when it still equals `grant`
// (attempt and expiry; a newer grant, or no copy, leaves the map alone), then the
// attempt, which drops its decision sender; then one change notice. Takes only the
// map locks, never waits, cannot fail.
void clear_pairing(state::State& state, std::string_view attempt, std::string_view device,
                   const std::optional<state::PairGrant>& grant) noexcept;

// Clears a registered attempt whose pairing was abandoned half-way: a guard still
// armed when destroyed runs `clear_pairing` for it.
class PendingPairing {
 public:
  PendingPairing(std::shared_ptr<state::State> state, std::string attempt, std::string device,
                 std::optional<state::PairGrant> grant);
  PendingPairing(const PendingPairing&) = delete;
  PendingPairing& operator=(const PendingPairing&) = delete;
  ~PendingPairing();

  // After the pairing has cleared the attempt itself.
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<state::State> state_;
  std::string attempt_;
  std::string device_;
  std::optional<state::PairGrant> grant_;
  bool armed_ = true;
};

}  // namespace network
