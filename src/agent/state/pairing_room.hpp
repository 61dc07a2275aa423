#pragma once
// Who may have a pairing request listed for the user, and which listed one
// gives way to it. A pairing request proves nothing and costs a stranger
// nothing, so the list holds `places` strangers' requests (the user's own
// pairing, started here, is neither counted nor ever gives way) by three rules:
//
// - The hold: a listed request does not give way for `hold` after its listing,
//   the time a user takes to compare a code. While every listed request is
//   within it, a newcomer is refused, not listed in a place.
// - The penalty: an address whose request ended without the user's approval
//   (declined, displaced, expired undecided, a wrong opening) waits before its
//   next is listed: `penalty` the first time, twice as long with each repeat,
//   at most `penalty_cap`. An address quiet for `penalty_cap` past the end of
//   its wait is forgotten, and so is one the user approved. The table holds
//   `addresses` at most, the one struck longest ago forgotten first.
// - A place for the blameless: requests from addresses that wasted one before
//   fill `places - 1` places at most, so that addresses rotating requests
//   leave a new device a place as soon as each has been turned away once.
// - Turns: a newcomer that finds no room waits for an opening (a hold ending,
//   a listing cleared). Openings go first to addresses that wasted nothing,
//   then to the one waiting longest. Each waiter holds a place at the peer
//   port while it waits, so they are as many as those places at most.
//
// Thread-safe: every call takes a short lock of its own and runs nothing under
// it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"

namespace state {

class PairingRoom {
 public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::size_t places = 4;
    Clock::duration hold = std::chrono::seconds(30);
    Clock::duration penalty = std::chrono::seconds(2);
    Clock::duration penalty_cap = std::chrono::minutes(10);
    std::size_t addresses = 1024;
  };

  // `now` is the clock the hold and the penalties run on; tests turn it by hand.
  explicit PairingRoom(Rules rules, std::function<Clock::time_point()> now = Clock::now);
  PairingRoom(const PairingRoom&) = delete;
  PairingRoom& operator=(const PairingRoom&) = delete;

  Clock::time_point now() const { return now_(); }

  // What a listed request shows the room: the listing's fields a choice reads.
  //   from             the asking address; none for the user's own pairing
  //   local_confirmed  the user approved it here
  //   listed, listed_at  listing order and time
  //   wasted           its address had wasted a request before it was listed
  // `Map` maps ids to such listings.
  template <class Map>
  struct Choice {
    bool room = false;                  // the newcomer may be listed
    typename Map::iterator giving_way;  // end(): none has to go
    // The first end of a hold still running: the choice may change then.
    std::optional<Clock::time_point> hold_ends;
  };
  // Room for a stranger's newcomer in `map` now; `wasted` as `wasted(address)`
  // said of its address. When strangers fill the list, the undecided one past
  // its hold listed longest gives way (a wasting newcomer at its bound takes
  // only a wasting one's place).
  template <class Map>
  Choice<Map> choose(Map& map, bool wasted) const;

  // How much longer `address` waits before its next request may be listed;
  // zero when it may be now.
  Clock::duration held_back(std::string_view address);
  // Whether `address` wasted a request it is not forgotten for.
  bool wasted(std::string_view address);
  // A request from `address` ended without the user's approval.
  void strike(std::string_view address);
  // The user approved `address`'s request: it starts clean.
  void forgive(std::string_view address);
  // Addresses waiting out a penalty now.
  std::size_t held_back_count();

  // A newcomer's turn, from `enter` until `leave`; `wasted` as `wasted(address)`
  // said of its address.
  using Turn = std::uint64_t;
  Turn enter(bool wasted);
  // Leaves the turns and wakes the others: the first may have changed.
  void leave(Turn turn);
  // Whether no one waiting ranks ahead of `turn`: it may take an opening.
  bool first(Turn turn);
  // Newcomers with a turn now.
  std::size_t waiting();

  // Wake-ups for the newcomers waiting: a listing cleared, a turn left. A hold
  // ending is a time each waiter knows from `Choice::hold_ends`.
  runtime::Notify::Ticket listen() const { return opened_.listen(); }
  boost::asio::awaitable<void> opened(runtime::Notify::Ticket ticket) {
    return opened_.wait(ticket);
  }
  void open() { opened_.notify_all(); }

 private:
  struct Entry {
    unsigned strikes = 0;
    Clock::time_point struck;  // the last strike
    Clock::time_point until;   // the end of its wait
  };
  using Table = std::map<std::string, Entry, std::less<>>;
  // The address's entry, forgotten when it faded. Under the lock.
  Table::iterator find(std::string_view address, Clock::time_point now);

  struct Waiting {
    Turn turn;
    bool wasted;
  };

  const Rules rules_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Table table_;
  Turn turns_ = 0;
  std::vector<Waiting> waiting_;  // one per place at the peer port at most
  runtime::Notify opened_;
};

template <class Map>
PairingRoom::Choice<Map> PairingRoom::choose(Map& map, bool wasted) const {
  const Clock::time_point at = now_();
  Choice<Map> choice{false, map.end(), std::nullopt};
  std::size_t strangers = 0;
  std::size_t wasting = 0;
  auto oldest = map.end();
  auto oldest_wasting = map.end();
  for (auto it = map.begin(); it != map.end(); ++it) {
    const auto& listing = it->second;
    if (!listing.from) continue;
    ++strangers;
    wasting += listing.wasted;
    if (listing.local_confirmed) continue;
    if (const auto ends = listing.listed_at + rules_.hold; at < ends) {
      if (!choice.hold_ends || ends < *choice.hold_ends) choice.hold_ends = ends;
      continue;
    }
    if (oldest == map.end() || listing.listed < oldest->second.listed) oldest = it;
    if (listing.wasted &&
        (oldest_wasting == map.end() || listing.listed < oldest_wasting->second.listed))
      oldest_wasting = it;
  }
  // A wasting newcomer at its bound keeps the count: it replaces one of its kind.
  if (wasted && wasting + 1 >= rules_.places) {
    choice.giving_way = oldest_wasting;
  } else if (strangers < rules_.places) {
    choice.room = true;
    return choice;
  } else {
    choice.giving_way = oldest;
  }
  choice.room = choice.giving_way != map.end();
  return choice;
}

}  // namespace state
