#pragma once
// The peer port's handshakes: inbound connections from their accept until the
// peer's Ready is accepted, met by the listeners' places and lines
// (runtime/places.hpp). 16 places in all, 4 per address; a connection that
// has none waits in its address's line (32 per address, 256 in all), and the
// lines are served in turn.
//
// What ranks a place:
// - proved is a connection whose key after the Noise handshake is a paired
//   device's (`Place::proved`); it goes only when no unproved one can. A
//   finished handshake proves nothing by itself: a stranger finishes one with
//   any key;
// - the agent waits on a connection from its admission, and again from each
//   whole handshake message or record it receives (`Place::progressed`). Parts
//   of a message earn nothing: a message is a few dozen bytes that a peer sends
//   in one piece, so a stranger trickling bytes keeps its first wait;
// - a connection whose pairing request is listed for the user holds no place
//   at all (`Place::give_back`): the pairing list bounds it instead.
//
// The grace: for `grace` (a second) from its admission a place is not taken
// for anyone's newcomer, its own address's included, so that a device behind a
// slow link finishes its handshake, and a new one gets its pairing request
// listed, whatever its neighbours churn. A whole message renews nothing: a
// stranger that sends one every so often still gives its place once its grace
// is over.
//
// What an address wastes: one whose connection gave its place back unproved
// and unlisted (silent, a handshake failed or abandoned, an unknown key that
// did not go on to pair) is served after the others for a second, twice as
// long with each repeat up to 10 min; one where a paired device proved itself
// in the last 10 min is served first.
//
// Thread-safe: every call takes short locks of its own and runs nothing under
// them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"
#include "runtime/places.hpp"
#include "runtime/watch.hpp"

namespace state {

class Handshakes {
  struct Core;

 public:
  using Clock = std::chrono::steady_clock;
  using Id = runtime::Places::Id;

  struct Limits {
    std::size_t capacity = 16;
    std::size_t per_address = 4;
    std::size_t line_per_address = 32;
    std::size_t lines_total = 256;
  };

  // One admitted connection's place. Destroying it gives the place back (when
  // it was not taken or given back meanwhile).
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // A whole handshake message or record arrived: the agent waits on the next
    // one from now. Its grace is not renewed.
    void progressed();
    // The connection's key is a paired device's.
    void proved();
    // Gives the place back for good, wasted on nobody: the connection no
    // longer needs one (its pairing request is listed, bounded by the pairing
    // list), or its client went before its session began.
    void give_back();
    // Completes once a newer connection has taken this place (the connection
    // should then end); never completes otherwise. One wait at a time.
    boost::asio::awaitable<void> taken();
    // Whether a newer connection has taken it; never waits.
    bool lost() const { return taken_.value(); }
    const std::string& address() const { return address_; }

   private:
    friend class Handshakes;
    Place(std::shared_ptr<Core> core, Id id, std::string address,
          runtime::WatchReceiver<bool> taken);
    std::shared_ptr<Core> core_;
    Id id_;
    std::string address_;
    runtime::WatchReceiver<bool> taken_;
  };

  // What the listener does after a `serve`, in this order: the taken places
  // were told already; start the admitted, close the dropped.
  struct Served {
    std::vector<std::pair<Id, std::unique_ptr<Place>>> admitted;
    std::vector<Id> dropped;  // out of their lines: close them
    std::size_t taken = 0;    // places taken for the admitted
    std::size_t refused = 0;  // `dropped`: those a line's bound gave up
    // Addresses in lines served after the rest for places they wasted.
    std::size_t held_back = 0;
    // Serve again by then, whatever else happens.
    std::optional<Clock::time_point> look_again;
  };

  // `now` is the clock the waits are measured on; tests turn it by hand.
  Handshakes(Limits limits, Clock::duration grace,
             std::function<Clock::time_point()> now = Clock::now);
  Handshakes(const Handshakes&) = delete;
  Handshakes& operator=(const Handshakes&) = delete;

  // A connection came off the queue from `address`: it waits in that address's
  // line until `serve` admits or drops it. The listener closes it once it was
  // dropped, or after `leave`.
  Id arrive(std::string_view address);
  // Its first bytes arrived while it waits in its line.
  void spoke(Id id);
  // Admits whom it can, in turn; tells the places taken for them.
  Served serve();
  // Takes a connection out of its line (its client has gone, or the listener
  // is stopping).
  void leave(Id id);

  // A change that may admit someone (an arrival, a place given back, a
  // connection the agent now waits on) after `ticket`.
  runtime::Notify::Ticket listen() const;
  boost::asio::awaitable<void> changed(runtime::Notify::Ticket ticket);

  std::size_t size() const;       // places held
  std::size_t available() const;  // capacity - size
  std::size_t waiting() const;    // connections in lines
  std::size_t addresses() const;  // distinct addresses holding places
  std::size_t held_by(std::string_view address) const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace state
