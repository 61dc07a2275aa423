#include "runtime/places.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

namespace runtime {

namespace {

using Clock = Places::Clock;
using Id = Places::Id;

struct Place {
  std::string address;
  bool proved = false;
  bool served = false;  // the agent stopped waiting on it at least once
  std::optional<Clock::time_point> waited_on_since;
  Clock::time_point shielded_until;  // its one grace, from its admission

  Standing standing() const { return {proved, waited_on_since}; }
  bool shielded(Clock::time_point now) const { return now < shielded_until; }
};

struct Waiting {
  Id id;
  int descriptor;
  bool spoke = false;  // its first bytes have arrived
};

using Line = std::deque<Waiting>;

// Who in a line goes first: the oldest that spoke, else the newest silent one.
Line::iterator next_in(Line& line) {
  const auto spoke = std::ranges::find_if(line, &Waiting::spoke);
  if (spoke != line.end()) return spoke;
  return std::prev(line.end());
}

// Who in a line gives up its place there: the one waited on longest, its
// oldest silent one, else its oldest.
Line::iterator giving_up_in(Line& line) {
  const auto silent = std::ranges::find_if(line, [](const Waiting& w) { return !w.spoke; });
  return silent != line.end() ? silent : line.begin();
}

bool has_silent(const Line& line) {
  return std::ranges::any_of(line, [](const Waiting& w) { return !w.spoke; });
}

// Evenly spread: one take per `spacing`.
struct Pace {
  Clock::duration spacing{};
  bool ready(std::optional<Clock::time_point> next, Clock::time_point now) const {
    return spacing == Clock::duration::zero() || !next || *next <= now;
  }
};

Clock::duration spacing_of(Clock::duration grace, std::size_t per_grace) {
  if (per_grace == 0 || grace <= Clock::duration::zero()) return Clock::duration::zero();
  return grace / static_cast<Clock::rep>(per_grace);
}

// What an address's places came to, for the order of the turns.
struct Record {
  unsigned strikes = 0;
  Clock::time_point until{};                // its penalty's end
  std::optional<Clock::time_point> proved;  // its last proof
  Clock::time_point heard{};                // its last entry here
};

// Where an address's line comes in the turns: proved first, penalised last.
enum class Rank { proved, clean, penalised };

}  // namespace

struct Places::State {
  State(Rules r, std::function<Clock::time_point()> n)
      : rules(r),
        now(std::move(n)),
        pace_total{spacing_of(r.grace, r.takes_per_grace)},
        pace_address{spacing_of(r.grace, r.takes_per_grace_per_address)} {
    rules.capacity = std::max<std::size_t>(1, rules.capacity);
  }

  Rules rules;
  std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  Id next_id = 1;
  std::map<Id, Place> places;  // in order of admission
  std::unordered_map<std::string, std::size_t> held_by;
  std::map<std::string, Line, std::less<>> lines;
  std::deque<std::string> turns;  // addresses with a line, the next one first
  std::unordered_map<Id, std::string> in_line;
  std::size_t waiting = 0;

  Pace pace_total;
  Pace pace_address;
  std::optional<Clock::time_point> next_take;
  std::unordered_map<std::string, Clock::time_point> next_take_from;
  std::unordered_map<std::string, Record> records;

  bool forgotten(const Record& r, Clock::time_point now) const {
    return now >= r.until + rules.penalty_cap &&
           (!r.proved || now >= *r.proved + rules.proved_lasts);
  }

  Rank rank_of(const std::string& address, Clock::time_point now) const {
    const auto it = records.find(address);
    if (it == records.end()) return Rank::clean;
    const Record& r = it->second;
    if (r.proved && now < *r.proved + rules.proved_lasts) return Rank::proved;
    return now < r.until ? Rank::penalised : Rank::clean;
  }

  // A place ends: proved, served or wasted.
  void settle(const Place& place, Clock::time_point now) {
    if (rules.penalty <= Clock::duration::zero() || (place.served && !place.proved)) return;
    auto it = records.find(place.address);
    if (it != records.end() && forgotten(it->second, now)) {
      records.erase(it);
      it = records.end();
    }
    if (it == records.end()) {
      if (records.size() >= std::max<std::size_t>(1, rules.addresses_remembered)) {
        records.erase(std::ranges::min_element(
            records, {}, [](const auto& entry) { return entry.second.heard; }));
      }
      it = records.emplace(place.address, Record{}).first;
    }
    Record& r = it->second;
    r.heard = now;
    if (place.proved) {
      r.proved = now;
      return;
    }
    Clock::duration wait = rules.penalty;
    for (unsigned n = 0; n < r.strikes && wait < rules.penalty_cap; ++n) wait *= 2;
    r.strikes = std::min(r.strikes + 1, 64u);
    r.until = now + std::min(wait, rules.penalty_cap);
  }

  std::size_t held_from(const std::string& address) const {
    const auto it = held_by.find(address);
    return it == held_by.end() ? 0 : it->second;
  }

  void give_back(std::map<Id, Place>::iterator place, Clock::time_point now) {
    settle(place->second, now);
    const auto it = held_by.find(place->second.address);
    if (it != held_by.end() && --it->second == 0) held_by.erase(it);
    places.erase(place);
  }

  void leave_line(const std::string& address, Line::iterator member) {
    auto& line = lines.at(address);
    in_line.erase(member->id);
    line.erase(member);
    --waiting;
    if (line.empty()) {
      lines.erase(address);
      std::erase(turns, address);
    }
  }

  void drop(const std::string& address, Line::iterator member, Moves& moves) {
    moves.dropped.push_back(member->id);
    leave_line(address, member);
  }

  // Sees whose first bytes arrived and whose client went, without reading.
  void probe(Moves& moves) {
    std::vector<pollfd> fds;
    fds.reserve(waiting);
    for (const auto& [address, line] : lines)
      for (const auto& w : line) fds.push_back({w.descriptor, POLLIN | POLLRDHUP, 0});
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::size_t i = 0;
    std::vector<std::pair<std::string, Id>> gone;
    for (auto& [address, line] : lines) {
      for (auto& w : line) {
        const short r = fds[i++].revents;
        // A client's close reads as readable too: only bytes make it one that
        // spoke. Bytes that came before a half-close still make a request,
        // and such a client may well be reading.
        if (r & (POLLHUP | POLLERR | POLLNVAL)) {
          gone.emplace_back(address, w.id);
        } else if (r & POLLRDHUP) {
          int bytes = 0;
          if (!rules.half_close_is_gone && ::ioctl(w.descriptor, FIONREAD, &bytes) == 0 &&
              bytes > 0) {
            w.spoke = true;
          } else {
            gone.emplace_back(address, w.id);
          }
        } else if (r & POLLIN) {
          w.spoke = true;
        }
      }
    }
    for (const auto& [address, id] : gone) {
      auto& line = lines.at(address);
      drop(address, std::ranges::find(line, id, &Waiting::id), moves);
    }
  }

  void keep_bounds(Moves& moves) {
    const std::size_t per_line = std::max<std::size_t>(1, rules.line_per_address);
    for (auto it = lines.begin(); it != lines.end();) {
      const std::string address = it->first;
      ++it;
      while (lines.contains(address) && lines.at(address).size() > per_line) {
        drop(address, giving_up_in(lines.at(address)), moves);
        ++moves.gave_up;
      }
    }
    while (waiting > std::max<std::size_t>(1, rules.lines_total)) {
      // The longest line that holds a silent connection, else the longest: a
      // request that has arrived never goes before a silent one. Of equals, the
      // one whose giving-up member came first.
      const auto before = [](std::pair<bool, std::size_t> a, Id a_id,
                             std::pair<bool, std::size_t> b,
                             Id b_id) { return a > b || (a == b && a_id < b_id); };
      auto chosen = lines.begin();
      const auto rank = [](const Line& line) { return std::pair(has_silent(line), line.size()); };
      for (auto it = std::next(lines.begin()); it != lines.end(); ++it) {
        if (before(rank(it->second), giving_up_in(it->second)->id, rank(chosen->second),
                   giving_up_in(chosen->second)->id))
          chosen = it;
      }
      const std::string address = chosen->first;
      drop(address, giving_up_in(chosen->second), moves);
      ++moves.gave_up;
    }
  }

  bool paced(const std::string& victim_address, Clock::time_point now,
             std::optional<Clock::time_point>& look_again) const {
    bool ready = pace_total.ready(next_take, now);
    if (!ready) look_again = std::min(look_again.value_or(*next_take), *next_take);
    if (pace_address.spacing != Clock::duration::zero()) {
      const auto it = next_take_from.find(victim_address);
      if (it != next_take_from.end() && it->second > now) {
        ready = false;
        look_again = std::min(look_again.value_or(it->second), it->second);
      }
    }
    return ready;
  }

  void took_from(const std::string& victim_address, Clock::time_point now) {
    if (pace_total.spacing != Clock::duration::zero()) next_take = now + pace_total.spacing;
    if (pace_address.spacing != Clock::duration::zero()) {
      // Entries whose time has passed say nothing: they go whenever the map
      // has grown past the addresses in play.
      if (next_take_from.size() > 2 * (held_by.size() + lines.size()) + 16)
        std::erase_if(next_take_from, [&](const auto& e) { return e.second <= now; });
      next_take_from[victim_address] = now + pace_address.spacing;
    }
  }

  // The place the next of `address`'s line would take: none (nullopt) when it
  // must wait; an empty victim for a free place.
  struct Choice {
    std::optional<Id> victim;
  };
  std::optional<Choice> place_for(const std::string& address, Clock::time_point now,
                                  std::optional<Clock::time_point>& look_again) {
    const std::size_t own = held_from(address);
    const bool share_full = rules.per_address > 0 && own >= rules.per_address;
    if (!share_full && places.size() < rules.capacity) return Choice{};
    // At its share an address pays from its own places; at the cap in all,
    // from anyone's. Either way only past their grace.
    const auto in_scope = [&](const Place& p) { return !share_full || p.address == address; };
    bool unproved = false;
    for (const auto& [id, p] : places) unproved = unproved || (in_scope(p) && !p.proved);
    // Proved ones go only once no unproved one holds a place there at all.
    const auto eligible = [&](const Place& p) { return in_scope(p) && p.proved == !unproved; };
    std::optional<Clock::time_point> grace_ends;
    const auto open = giving_way(places, [&](const auto& entry) {
      const Place& p = entry.second;
      if (!eligible(p)) return Standing{};
      if (p.shielded(now)) {
        if (p.waited_on_since)
          grace_ends = std::min(grace_ends.value_or(p.shielded_until), p.shielded_until);
        return Standing{};
      }
      return p.standing();
    });
    if (open != places.end()) {
      if (!paced(open->second.address, now, look_again)) return std::nullopt;
      return Choice{open->first};
    }
    // Every place it could take is within its grace: look again when the
    // first of those graces ends.
    if (grace_ends) look_again = std::min(look_again.value_or(*grace_ends), *grace_ends);
    return std::nullopt;
  }

  // The addresses with lines in the order they are served: in turn within a
  // rank, the proved ones first and the penalised last.
  std::vector<std::pair<Rank, std::string>> in_turn(Clock::time_point now) const {
    std::vector<std::pair<Rank, std::string>> ranked;
    ranked.reserve(turns.size());
    const bool penalties = rules.penalty > Clock::duration::zero();
    for (const auto& address : turns)
      ranked.emplace_back(penalties ? rank_of(address, now) : Rank::clean, address);
    std::ranges::stable_sort(ranked, {}, &std::pair<Rank, std::string>::first);
    return ranked;
  }

  Moves serve(Clock::time_point now) {
    Moves moves;
    probe(moves);
    for (bool admitted = true; admitted;) {
      admitted = false;
      std::optional<Rank> served_rank;
      for (const auto& [rank, address] : in_turn(now)) {
        // A worse rank is served only in a round where no better one can be.
        if (served_rank && rank > *served_rank) break;
        if (!lines.contains(address)) continue;
        const auto choice = place_for(address, now, moves.look_again);
        if (!choice) continue;
        if (choice->victim) {
          const auto victim = places.find(*choice->victim);
          took_from(victim->second.address, now);
          moves.taken.push_back(victim->first);
          give_back(victim, now);
        }
        auto& line = lines.at(address);
        const auto next = next_in(line);
        const Id id = next->id;
        leave_line(address, next);
        places.emplace(id, Place{address, false, false, std::nullopt, now + rules.grace});
        ++held_by[address];
        moves.admitted.push_back(id);
        served_rank = std::min(served_rank.value_or(rank), rank);
        // Served: its turn goes to the back.
        if (lines.contains(address)) {
          std::erase(turns, address);
          turns.push_back(address);
        }
        admitted = true;
      }
    }
    // Only those who could have no place give up theirs in a line: a burst
    // larger than a line, while places are free, is admitted first.
    keep_bounds(moves);
    if (rules.penalty > Clock::duration::zero()) {
      moves.held_back = static_cast<std::size_t>(std::ranges::count_if(
          lines, [&](const auto& line) { return rank_of(line.first, now) == Rank::penalised; }));
    }
    return moves;
  }
};

Places::Places(Rules rules, std::function<Clock::time_point()> now)
    : state_(std::make_unique<State>(rules, std::move(now))) {}

Places::~Places() = default;

Places::Id Places::arrive(std::string_view address, int descriptor) {
  Id id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    const std::string text(address);
    auto [line, fresh] = state_->lines.try_emplace(text);
    if (fresh) state_->turns.push_back(text);
    line->second.push_back(Waiting{id, descriptor});
    state_->in_line.emplace(id, text);
    ++state_->waiting;
  }
  changed_.notify_all();
  return id;
}

Places::Moves Places::serve() {
  // The clock is the listener's, read outside the lock: one that looks at these
  // places never waits for that lock on its own thread.
  const auto now = state_->now();
  std::lock_guard lock(state_->mutex);
  return state_->serve(now);
}

void Places::waits(Id id, Clock::time_point since) {
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->places.find(id);
    if (it == state_->places.end()) return;
    it->second.waited_on_since = since;
  }
  changed_.notify_all();
}

bool Places::stops_waiting(Id id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->places.find(id);
  if (it == state_->places.end()) return false;
  it->second.served = true;
  it->second.waited_on_since.reset();
  // Its first request has come: what the grace was for has arrived.
  it->second.shielded_until = Clock::time_point::min();
  return true;
}

void Places::prove(Id id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->places.find(id);
  if (it != state_->places.end()) it->second.proved = true;
}

void Places::leave(Id id) {
  const auto now = state_->now();
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (const auto place = s.places.find(id); place != s.places.end()) {
      s.give_back(place, now);
    } else if (const auto waiting = s.in_line.find(id); waiting != s.in_line.end()) {
      const std::string address = waiting->second;
      auto& line = s.lines.at(address);
      s.leave_line(address, std::ranges::find(line, id, &Waiting::id));
      return;  // nobody can take a place that was not held
    } else {
      return;
    }
  }
  changed_.notify_all();
}

std::size_t Places::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->places.size();
}

std::size_t Places::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

std::size_t Places::addresses() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_by.size();
}

std::size_t Places::held_by(std::string_view address) const {
  std::lock_guard lock(state_->mutex);
  return state_->held_from(std::string(address));
}

}  // namespace runtime
