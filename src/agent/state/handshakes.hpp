#pragma once
// The peer port's handshakes in progress: inbound connections from their accept
// until the peer's Ready is accepted (through any pairing). At most `capacity`
// (16) in all and `per_address` (4) from one remote address.
//
// A full table is not a locked door: a new connection is still admitted, and an
// older one gives it its place by the listeners' one rule (runtime/places.hpp):
// - proved is a connection whose key after the Noise handshake is a paired
//   device's (`Place::proved`); it goes only when no unproved one can. A
//   finished handshake proves nothing by itself: a stranger finishes one with
//   any key;
// - the agent waits on a connection from its admission, and again from each
//   whole handshake message or record it receives (`Place::progressed`). Parts
//   of a message earn nothing: a message is a few dozen bytes that a peer sends
//   in one piece, so a stranger trickling bytes keeps its first wait;
// - a connection in a pairing decision waits on the user, not the other way
//   round: it is never taken (`Place::deciding`; at most the 4 pairing permits).
// At the new connection's own address's cap the one that gives way is one of
// the address's own connections; at the overall cap one of all of them.
//
// The grace: a connection the agent has waited on for less than `grace` (a
// quarter of a second) since its admission or last message gives no place.
// Without it a stranger reopening connections as fast as the listener's pace
// allows (one a millisecond) would make a newcomer the longest-waiting of 16
// within 16 ms, before a Wi-Fi round trip lets its handshake end. A stranger
// has few messages to send before its connection ends or waits in silence
// (three without a pairing permit), so it keeps a place within its grace for at
// most that many graces; a peer on a link whose round trip stays below the
// grace is never taken while its handshake goes on.
//
// When the one that would give way is still within its grace, `admit` names
// when that grace ends and `enter` waits for it, or for a place given back,
// and tries again; at an address's cap as well, so that a peer sharing an
// address with a flood still gets its turn in the order of arrival. While
// every place is taken the listener holds one such connection at a time and
// the rest wait in its backlog: with silent holders, places come free at 16 a
// grace in all, so each connection waiting ahead costs a newcomer about a
// sixteenth of a grace. One that waits only for its own address's places waits
// in a line of that address beside the listener (network/listen.cpp), so that
// an address's flood costs a quarter of a grace per connection to that address
// alone. Refused only when every place it may take is in a pairing decision.
//
// Thread-safe: every call takes one short lock; only `Place::taken` and
// `enter` wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.hpp"

namespace state {

class Handshakes {
  struct Core;

 public:
  using Clock = std::chrono::steady_clock;

  // One admitted connection's place. Destroying it gives the place back (when
  // it was not taken meanwhile).
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // A whole handshake message or record arrived: the agent waits on the next
    // one from now.
    void progressed();
    // The connection's key is a paired device's.
    void proved();
    // In a pairing decision: never taken until `decided`.
    void deciding();
    // The decision is over; the agent waits on the connection again from now.
    void decided();
    // Completes once a newer connection has taken this place (the connection
    // should then end); never completes otherwise. One wait at a time.
    boost::asio::awaitable<void> taken();
    // Whether a newer connection has taken it; never waits.
    bool lost() const { return taken_.value(); }

   private:
    friend class Handshakes;
    Place(std::shared_ptr<Core> core, std::uint64_t id, runtime::WatchReceiver<bool> taken);
    std::shared_ptr<Core> core_;
    std::uint64_t id_;
    runtime::WatchReceiver<bool> taken_;
  };

  struct Admission {
    std::unique_ptr<Place> place;  // null: not admitted
    bool reclaimed = false;        // an older connection gave its place
    // Without a place: when the connection that would give way leaves its
    // grace, to try again then; empty: refused.
    std::optional<Clock::time_point> retry_at;
  };

  // `now` is the clock the waits are measured on; tests turn it by hand. It is
  // never called under the table's lock, so it may look at the table.
  Handshakes(std::size_t capacity, std::size_t per_address, Clock::duration grace,
             std::function<Clock::time_point()> now = Clock::now);
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // Admits a connection from `address` (its text), taking a place when needed.
  // Never waits.
  Admission admit(std::string_view address);
  // As `admit`, but while the result would be a `retry_at`, waits until then or
  // until a place is given back, and tries again: the result is a place or a
  // refusal. Cancellation throws operation_aborted.
  boost::asio::awaitable<Admission> enter(std::string address);

  std::size_t size() const;       // places held
  std::size_t available() const;  // capacity - size
  std::size_t addresses() const;  // distinct addresses holding places

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace state
