#pragma once
// Places at a cap: how the agent's three listeners (the peer port, the loopback
// API, the phone's) meet the connections they accept, written once.
//
// Who gives a place to a newcomer, by one rule, so that no state a stranger
// reaches for free outranks the user:
// 1. A connection that has proved what a stranger cannot (a paired device's key
//    after the handshake, the API token, the phone session's cookie) goes only
//    when no unproved one can. Nothing else is proof: a finished Noise
//    handshake, a head sent or bytes waiting in a socket are free to anyone.
// 2. Among the rest, the one the agent has waited on longest goes first: waited
//    on for its next message or request, or for it to read what the agent is
//    writing to it. A connection the agent is not waiting on is never taken:
//    its request is being answered and its client is not holding the answer up.
//    That work is the agent's own.
//
// And how a flood never sets the order in which the agent meets connections
// (`Places`):
// - Every connection is taken off the kernel's queue at once. One that cannot
//   have a place at once waits in its address's line, and the lines are served
//   in turn, one address after another, never in arrival order across
//   addresses. Within a line, one whose first bytes have arrived goes first
//   (the agent keeps it waiting, not the other way round), then the newest
//   silent one: a real client speaks at once, so the silent one that has
//   waited longest is likeliest a squatter.
// - The lines hold a bounded number of descriptors: a short line per address
//   and a total. Past its own bound, a line gives up the connection the agent
//   has waited on longest: its oldest silent one, or its oldest when none is
//   silent. Past the total, the longest line that holds a silent connection
//   gives up its oldest silent one: a connection whose request has arrived is
//   never given up while a silent one waits anywhere (when none does, the
//   longest line's oldest goes). One whose client has gone leaves at once.
// - An address's share: past it, a newcomer takes the place of one of that
//   address's own connections, by the rule above.
// - One grace per connection: from its admission, for `grace`, its place is
//   not taken for anyone, of its own address or another's. It is long enough
//   for a slow link's handshake and first request, ends once the agent serves
//   that request, and nothing renews it: a whole message proves nothing. Past
//   it, an unproved connection gives its place to any newcomer by the rule
//   above; a line whose every candidate is within its grace waits for the
//   first grace to end. So a place changes hands at most once per grace, and
//   no pace is needed on top.
// - What an address wastes, it pays for: a connection that gives its place back
//   (or has it taken) having neither proved itself nor been served a thing
//   (silent through its grace, a handshake failed or abandoned) puts its address
//   behind the others in the turns for `penalty`, twice as long with each
//   repeat, at most `penalty_cap`; an address quiet for `penalty_cap` past the
//   end of its penalty is forgotten. An address where a connection proved
//   itself within `proved_lasts` is served before all others. A penalty only
//   orders the turns: a penalised line is served whenever no better one can
//   be, so a lone address is never kept waiting by it. The table holds
//   `addresses_remembered` addresses at most, the one heard of longest ago
//   forgotten first.
//
// Serving costs what changed, not what waits: `Places` never looks at a
// socket (the listener tells it who spoke), a serve is asked for only by a
// change that may admit someone (an arrival, a place given back, a place past
// its grace the agent now waits on, a grace that ends while lines wait), and
// one serve costs the places plus the lines, never the one times the other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/notify.hpp"

namespace runtime {

struct Standing {
  bool proved = false;
  // Since when the agent has waited on the connection; empty while it does not.
  std::optional<std::chrono::steady_clock::time_point> waited_on_since;
};

// Whether `a` gives its place before `b`. Only for connections the agent waits on.
inline bool gives_way_before(const Standing& a, const Standing& b) {
  return std::tuple(a.proved, *a.waited_on_since) < std::tuple(b.proved, *b.waited_on_since);
}

// The candidate that gives its place, `end` when the agent waits on none of them.
// `standing_of(candidate)` gives each one's `Standing`. Of equals, the first in
// the range goes (candidates kept in order of admission: the oldest). Pure and
// allocation-free.
template <std::ranges::forward_range Candidates, class StandingOf>
std::ranges::iterator_t<Candidates> giving_way(Candidates&& candidates, StandingOf standing_of) {
  auto best = std::ranges::end(candidates);
  std::optional<Standing> best_standing;
  for (auto it = std::ranges::begin(candidates); it != std::ranges::end(candidates); ++it) {
    Standing standing = standing_of(*it);
    if (!standing.waited_on_since) continue;
    if (!best_standing || gives_way_before(standing, *best_standing)) {
      best = it;
      best_standing = standing;
    }
  }
  return best;
}

// What a connection waiting in a line has shown, without a byte of it read:
// its first bytes (`spoke`), that its client has gone (`gone`), or nothing yet.
// Where `half_close_is_gone`, a client that half-closes has gone, bytes sent or
// not: for a protocol that needs both directions to begin (a handshake), where
// a first message followed by a close is a churner's, never a client still
// reading. Elsewhere bytes that came before a half-close still make a request,
// and such a client may well be reading.
enum class Sign { nothing, spoke, gone };
Sign first_sign(int descriptor, bool half_close_is_gone);

// One listener's places and lines. The listener owns the sockets and does what
// `serve` decides; this only decides. Thread-safe: every call takes one short
// lock of its own and runs nothing else under it (it calls no listener code),
// so a listener may call it under its own locks.
class Places {
 public:
  using Clock = std::chrono::steady_clock;
  // A connection from its arrival on: first in a line, then in a place.
  using Id = std::uint64_t;

  struct Rules {
    std::size_t capacity = 16;    // places in all (at least 1)
    std::size_t per_address = 0;  // one address's share; 0: none
    Clock::duration grace{};      // shields a newcomer's place from everyone, once
    std::size_t line_per_address = 16;
    std::size_t lines_total = 64;
    // What an address wastes; a zero `penalty`: none (a listener whose clients
    // all share one address has no turns to order).
    Clock::duration penalty = std::chrono::seconds(1);
    Clock::duration penalty_cap = std::chrono::minutes(10);
    Clock::duration proved_lasts = std::chrono::minutes(10);
    std::size_t addresses_remembered = 1024;
  };

  // What the listener does now, in this order.
  struct Moves {
    // Gave their places to the ones admitted: end them.
    std::vector<Id> taken;
    // Left their lines for a place: start them.
    std::vector<Id> admitted;
    // Gave up their place in a line for a bound: close them.
    std::vector<Id> dropped;
    // Addresses left in their lines while penalised for places they wasted.
    std::size_t held_back = 0;
    // Call `serve` again by then, whatever else happens (a grace ends while
    // lines wait); empty: only a change `listen` reports can admit anyone.
    std::optional<Clock::time_point> look_again;
    bool empty() const { return taken.empty() && admitted.empty() && dropped.empty(); }
  };

  explicit Places(Rules rules, std::function<Clock::time_point()> now = Clock::now);
  ~Places();
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // A connection came off the queue from `address` (its text): it waits in that
  // address's line until `serve` admits or drops it, or it leaves.
  Id arrive(std::string_view address);
  // The first bytes of `id`, waiting in its line, have arrived (see `first_sign`).
  void spoke(Id id);
  // Admits whom it can, in turn, and keeps the lines within their bounds.
  Moves serve();

  // The agent waits on the connection in place `id` since `since`. Its grace
  // ran from its admission and is not renewed.
  void waits(Id id, Clock::time_point since);
  // The agent no longer waits on it (it is being served, or waits on the user):
  // its grace is over, and its place is not wasted. False when it holds no place (taken meanwhile):
  // decided under the same lock as the takes, so a request that starts is never one whose place
  // went.
  bool stops_waiting(Id id);
  // It has proved what a stranger cannot.
  void prove(Id id);
  // Gives back the place of `id`, or takes it out of its line; nothing when it
  // is neither (taken or dropped meanwhile).
  void leave(Id id);

  // Completes after the next change that may admit someone from a line (an
  // arrival, a place given back while lines wait, a place past its grace that
  // the agent now waits on while lines wait), or at once when one came after
  // `ticket`.
  Notify::Ticket listen() const { return changed_.listen(); }
  boost::asio::awaitable<void> changed(Notify::Ticket ticket) { return changed_.wait(ticket); }

  std::size_t held() const;       // places held
  std::size_t waiting() const;    // connections in lines
  std::size_t addresses() const;  // distinct addresses holding places
  std::size_t held_by(std::string_view address) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  mutable Notify changed_;
};

}  // namespace runtime
