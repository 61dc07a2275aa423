#pragma once
// Places at a cap: which of a listener's connections gives its place to a
// newcomer. One rule for every listener the agent keeps (the peer port, the
// loopback API, the phone's), so that no state a stranger reaches for free
// outranks the user:
//
// 1. A connection that has proved what a stranger cannot (a paired device's key
//    after the handshake, the API token, the phone session's cookie) goes only
//    when no unproved one can. Nothing else is proof: a finished Noise
//    handshake, a head sent or bytes waiting in a socket are free to anyone.
// 2. Among the rest, the one the agent has waited on longest goes first: waited
//    on for its next message or request, or for it to read what the agent is
//    writing to it. A connection the agent is not waiting on is never taken:
//    its request is being answered and its client is not holding the answer up,
//    or it is in a pairing decision that waits on the user. That work is the
//    agent's own.
//
// A listener that keeps a share per address applies the rule within the
// newcomer's address at that cap. How fast places may change hands, and so how
// long a newcomer that is making progress keeps its place, is the listener's
// own pace, stated where it is kept.
//
// Pure and allocation-free: listeners call it under their own lock.
#include <chrono>
#include <iterator>
#include <optional>
#include <ranges>
#include <tuple>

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
// the range goes (candidates kept in order of admission: the oldest).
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

}  // namespace runtime
