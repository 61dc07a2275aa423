#pragma once
// The peer port's handshakes in progress: inbound connections from their accept
// until the peer's Ready is accepted (through any pairing). At most `capacity`
// (16) in all and `per_address` (4) from one remote address.
//
// A full table is not a locked door: at a cap a new connection is still admitted,
// and an older one gives it its place. At the new connection's own address's cap
// that is one of the address's own connections; at the overall cap one of all
// of them. The one that gives way has done least for longest: the lowest
// `Stage`, then (overall) the address holding the most places, then the longest
// in its stage. Connections in a pairing decision (`Stage::deciding`, at most
// the 4 pairing permits) are never taken; only when nothing else could give way
// is the new connection refused. No per-address count alone could keep the port
// open, since one LAN host can claim many addresses; the stages make a stranger
// that only connects give way to a peer that is getting on with its handshake.
//
// Thread-safe: every call takes one short lock; only `Place::taken` waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.hpp"

namespace state {

class Handshakes {
  struct Core;

 public:
  // How far a connection has come; a place is taken lowest stage first.
  enum class Stage : std::uint8_t {
    connected,  // accepted, nothing received yet
    spoke,      // the peer's first bytes arrived
    secured,    // the Noise handshake finished
    deciding,   // in a pairing decision: never taken
  };

  // One admitted connection's place. Destroying it gives the place back (when
  // it was not taken meanwhile).
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // Records progress; a stage below the current one changes nothing.
    void reached(Stage stage);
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
    std::unique_ptr<Place> place;  // null: refused, every other place is deciding
    bool reclaimed = false;        // an older connection gave its place
  };

  Handshakes(std::size_t capacity, std::size_t per_address);
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // Admits a connection from `address` (its text), taking a place when needed.
  Admission admit(std::string_view address);

  std::size_t size() const;       // places held
  std::size_t available() const;  // capacity - size
  std::size_t addresses() const;  // distinct addresses holding places

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace state
