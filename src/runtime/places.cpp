#include "runtime/places.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace runtime {

Sign first_sign(int descriptor, bool half_close_is_gone) {
  pollfd fd{descriptor, POLLIN | POLLRDHUP, 0};
  if (::poll(&fd, 1, 0) <= 0) return Sign::nothing;
  // A client's close reads as readable too: only bytes make it one that spoke.
  if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return Sign::gone;
  if (fd.revents & POLLRDHUP) {
    int bytes = 0;
    const bool sent = ::ioctl(descriptor, FIONREAD, &bytes) == 0 && bytes > 0;
    return sent && !half_close_is_gone ? Sign::spoke : Sign::gone;
  }
  return fd.revents & POLLIN ? Sign::spoke : Sign::nothing;
}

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
  bool spoke = false;  // its first bytes have arrived
};

// Where an address's line comes in the turns: proved first, penalised last.
enum class Rank { proved, clean, penalised };
constexpr std::size_t kRanks = 3;

struct Line {
  std::deque<Waiting> members;
  std::size_t silent = 0;
  std::uint64_t turn = 0;   // the lower, the sooner its turn
  Rank rank = Rank::clean;  // its address's, when it was last indexed
};

using Members = std::deque<Waiting>;

// Who in a line goes first: the oldest that spoke, else the newest silent one.
Members::iterator next_in(Line& line) {
  if (line.silent < line.members.size()) return std::ranges::find_if(line.members, &Waiting::spoke);
  return std::prev(line.members.end());
}

// Who in a line gives up its place there: the one waited on longest, its
// oldest silent one, else its oldest.
Members::iterator giving_up_in(Line& line) {
  if (line.silent == 0) return line.members.begin();
  return std::ranges::find_if(line.members, [](const Waiting& w) { return !w.spoke; });
}

// Which line gives up a connection at the total bound: one that holds a
// silent connection before one that holds none (a connection that has sent
// its request is never given up before a silent one); then a penalised
// address's before a clean one's, a clean one's before a proved one's (what
// an address wasted, it pays for first); then the longest; of equals, the one
// whose giving-up member came first. The first in this order goes.
struct Longest {
  Rank rank;
  bool has_silent;
  std::size_t size;
  Id giving_up;
  std::string address;
  auto operator<=>(const Longest& other) const {
    return std::tuple(!has_silent, -static_cast<int>(rank), ~size, giving_up,
                      std::string_view(address)) <=>
           std::tuple(!other.has_silent, -static_cast<int>(other.rank), ~other.size,
                      other.giving_up, std::string_view(other.address));
  }
  bool operator==(const Longest&) const = default;
};

// Of two places open to taking, whether `a` goes first; of equals, the one
// that arrived first.
using Open = std::pair<Standing, Id>;
bool goes_before(const Open& a, const Open& b) {
  return gives_way_before(a.first, b.first) ||
         (!gives_way_before(b.first, a.first) && a.second < b.second);
}

// What an address's places came to, for the order of the turns.
struct Record {
  unsigned strikes = 0;
  Clock::time_point until{};                // its penalty's end
  std::optional<Clock::time_point> proved;  // its last proof
  Clock::time_point heard{};                // its last entry here
};

}  // namespace

struct Places::State {
  State(Rules r, std::function<Clock::time_point()> n) : rules(r), now(std::move(n)) {
    rules.capacity = std::max<std::size_t>(1, rules.capacity);
    rules.line_per_address = std::max<std::size_t>(1, rules.line_per_address);
    rules.lines_total = std::max<std::size_t>(1, rules.lines_total);
  }

  Rules rules;
  std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  Id next_id = 1;
  std::map<Id, Place> places;
  std::size_t unproved = 0;  // places held by unproved connections
  // The places of each address that holds one.
  std::unordered_map<std::string, std::vector<Id>> held_by;
  std::map<std::string, Line, std::less<>> lines;
  std::unordered_map<Id, std::string> in_line;
  std::set<Longest> longest;       // every line, for the total bound
  std::vector<std::string> grown;  // lines that grew since the last serve
  std::uint64_t next_turn = 0;
  std::size_t waiting = 0;
  std::unordered_map<std::string, Record> records;
  Clock::time_point clock{};  // the listener's clock, as last read

  bool forgotten(const Record& r, Clock::time_point now) const {
    return now >= r.until + rules.penalty_cap &&
           (!r.proved || now >= *r.proved + rules.proved_lasts);
  }

  Rank rank_of(const std::string& address, Clock::time_point now) const {
    if (rules.penalty <= Clock::duration::zero()) return Rank::clean;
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
    } else {
      Clock::duration wait = rules.penalty;
      for (unsigned n = 0; n < r.strikes && wait < rules.penalty_cap; ++n) wait *= 2;
      r.strikes = std::min(r.strikes + 1, 64u);
      r.until = now + std::min(wait, rules.penalty_cap);
    }
    if (const auto line = lines.find(place.address); line != lines.end()) {
      unindex(line->first, line->second);
      index(line->first, line->second);
    }
  }

  std::size_t held_from(const std::string& address) const {
    const auto it = held_by.find(address);
    return it == held_by.end() ? 0 : it->second.size();
  }

  void admit(Id id, const std::string& address, Clock::time_point now) {
    places.emplace(id, Place{address, false, false, std::nullopt, now + rules.grace});
    held_by[address].push_back(id);
    ++unproved;
  }

  void give_back(std::map<Id, Place>::iterator place, Clock::time_point now) {
    settle(place->second, now);
    if (!place->second.proved) --unproved;
    const auto it = held_by.find(place->second.address);
    if (it != held_by.end()) {
      std::erase(it->second, place->first);
      if (it->second.empty()) held_by.erase(it);
    }
    places.erase(place);
  }

  // The lines' index for the total bound follows every change of a line and
  // of its address's rank (a rank that merely runs out is seen at the line's
  // next change).
  Longest key_of(const std::string& address, Line& line) {
    return {line.rank, line.silent > 0, line.members.size(), giving_up_in(line)->id, address};
  }
  void unindex(const std::string& address, Line& line) { longest.erase(key_of(address, line)); }
  void index(const std::string& address, Line& line) {
    line.rank = rank_of(address, clock);
    longest.insert(key_of(address, line));
  }

  void join(const std::string& address, Id id) {
    auto [it, fresh] = lines.try_emplace(address);
    Line& line = it->second;
    if (fresh) {
      line.turn = next_turn++;
    } else {
      unindex(address, line);
    }
    line.members.push_back(Waiting{id});
    ++line.silent;
    index(address, line);
    in_line.emplace(id, address);
    ++waiting;
    if (line.members.size() > rules.line_per_address) grown.push_back(address);
  }

  void leave_line(std::map<std::string, Line, std::less<>>::iterator line,
                  Members::iterator member) {
    unindex(line->first, line->second);
    if (!member->spoke) --line->second.silent;
    in_line.erase(member->id);
    line->second.members.erase(member);
    --waiting;
    if (line->second.members.empty()) {
      lines.erase(line);
    } else {
      index(line->first, line->second);
    }
  }

  void spoke(Id id) {
    const auto at = in_line.find(id);
    if (at == in_line.end()) return;
    const auto line = lines.find(at->second);
    const auto member = std::ranges::find(line->second.members, id, &Waiting::id);
    if (member->spoke) return;
    unindex(line->first, line->second);
    member->spoke = true;
    --line->second.silent;
    index(line->first, line->second);
  }

  void keep_bounds(Moves& moves) {
    for (const std::string& address : grown) {
      for (auto line = lines.find(address);
           line != lines.end() && line->second.members.size() > rules.line_per_address;
           line = lines.find(address)) {
        const auto member = giving_up_in(line->second);
        moves.dropped.push_back(member->id);
        leave_line(line, member);
      }
    }
    grown.clear();
    while (waiting > rules.lines_total) {
      const auto line = lines.find(longest.begin()->address);
      const auto member = giving_up_in(line->second);
      moves.dropped.push_back(member->id);
      leave_line(line, member);
    }
  }

  // The places a newcomer may take past their grace, the first to give way
  // first; and when the first grace ends of those still within one.
  struct Candidates {
    std::vector<Open> open;
    std::size_t next = 0;
    std::optional<Clock::time_point> grace_ends;
  };
  Candidates candidates(Clock::time_point now) const {
    Candidates c;
    for (const auto& [id, p] : places) {
      if (p.shielded(now)) {
        c.grace_ends = std::min(c.grace_ends.value_or(p.shielded_until), p.shielded_until);
      } else if (p.waited_on_since) {
        c.open.emplace_back(p.standing(), id);
      }
    }
    std::ranges::sort(c.open, goes_before);
    return c;
  }

  // The place `address`'s next takes: none when it must wait; an empty victim
  // for a free place. Proved ones go only once no unproved one holds a place
  // there at all.
  std::optional<std::optional<Id>> place_for(const std::string& address, Candidates& all,
                                             Clock::time_point now) {
    const auto own = held_by.find(address);
    const bool share_full =
        rules.per_address > 0 && own != held_by.end() && own->second.size() >= rules.per_address;
    if (!share_full) {
      if (places.size() < rules.capacity) return std::optional<Id>{};
      for (; all.next < all.open.size(); ++all.next) {
        const auto& [standing, id] = all.open[all.next];
        if (!places.contains(id)) continue;  // taken for a line at its share
        if (standing.proved && unproved > 0) return std::nullopt;
        ++all.next;
        return std::optional<Id>{id};
      }
      return std::nullopt;
    }
    // At its share an address pays from its own places; of equals, the one
    // that arrived first.
    const bool unproved_here =
        std::ranges::any_of(own->second, [&](Id id) { return !places.at(id).proved; });
    std::optional<Open> victim;
    for (const Id id : own->second) {
      const Place& p = places.at(id);
      if (p.proved == unproved_here || p.shielded(now) || !p.waited_on_since) continue;
      const Open candidate{p.standing(), id};
      if (!victim || goes_before(candidate, *victim)) victim = candidate;
    }
    if (!victim) return std::nullopt;
    return std::optional<Id>{victim->second};
  }

  // Admits whom it can: the proved addresses' lines in turn, then the clean
  // ones', then the penalised ones'. Within a rank, lines whose next has
  // spoken go before lines of silent connections only: a spoken one waits on
  // the agent, the agent waits on a silent one. A line that cannot be served
  // now is not tried again in this serve: no admission makes room for another.
  void admit_in_turn(Moves& moves, Clock::time_point now, Candidates& all) {
    const auto order = [&](const std::string& address, const Line& line) {
      const bool talking = line.silent < line.members.size();
      return static_cast<std::size_t>(rank_of(address, now)) * 2 + (talking ? 0 : 1);
    };
    std::array<std::vector<std::pair<std::uint64_t, std::string>>, kRanks * 2> ordered;
    for (const auto& [address, line] : lines)
      ordered[order(address, line)].emplace_back(line.turn, address);
    std::array<std::deque<std::string>, kRanks * 2> queues;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      std::ranges::sort(ordered[i]);
      for (auto& entry : ordered[i]) queues[i].push_back(std::move(entry.second));
    }
    for (auto& queue : queues) {
      while (!queue.empty()) {
        const std::string address = std::move(queue.front());
        queue.pop_front();
        const auto choice = place_for(address, all, now);
        if (!choice) continue;
        if (*choice) {
          const auto victim = places.find(**choice);
          moves.taken.push_back(victim->first);
          give_back(victim, now);
        }
        auto line = lines.find(address);
        line->second.turn = next_turn++;  // served: its turn goes to the back
        const auto next = next_in(line->second);
        const Id id = next->id;
        leave_line(line, next);
        admit(id, address, now);
        moves.admitted.push_back(id);
        // Its next may be a silent one: it waits with those (never an earlier queue).
        if (line = lines.find(address); line != lines.end())
          queues[order(address, line->second)].push_back(address);
      }
    }
  }

  Moves serve(Clock::time_point now) {
    clock = now;
    Moves moves;
    if (!lines.empty()) {
      Candidates all = candidates(now);
      // Nobody can be admitted when no place is free or open to taking.
      if (places.size() < rules.capacity || !all.open.empty()) admit_in_turn(moves, now, all);
      // The places just given have their grace too.
      if (!moves.admitted.empty() && now + rules.grace > now)
        all.grace_ends = std::min(all.grace_ends.value_or(now + rules.grace), now + rules.grace);
      if (!lines.empty()) moves.look_again = all.grace_ends;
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

Places::Id Places::arrive(std::string_view address) {
  const auto now = state_->now();
  Id id = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->clock = now;
    id = state_->next_id++;
    state_->join(std::string(address), id);
  }
  changed_.notify_all();
  return id;
}

void Places::spoke(Id id) {
  std::lock_guard lock(state_->mutex);
  state_->spoke(id);
}

Places::Moves Places::serve() {
  // The clock is the listener's, read outside the lock: one that looks at these
  // places never waits for that lock on its own thread.
  const auto now = state_->now();
  std::lock_guard lock(state_->mutex);
  return state_->serve(now);
}

void Places::waits(Id id, Clock::time_point since) {
  bool opened = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->places.find(id);
    if (it == state_->places.end()) return;
    it->second.waited_on_since = since;
    // Within its grace it can be taken by nobody yet: the serve that finds
    // lines waiting looks again when the grace ends.
    opened = state_->waiting > 0 && !it->second.shielded(since);
  }
  if (opened) changed_.notify_all();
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
  State& s = *state_;
  const auto it = s.places.find(id);
  if (it == s.places.end() || it->second.proved) return;
  it->second.proved = true;
  --s.unproved;
}

void Places::leave(Id id) {
  const auto now = state_->now();
  bool freed = false;
  {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.clock = now;
    if (const auto place = s.places.find(id); place != s.places.end()) {
      s.give_back(place, now);
      freed = s.waiting > 0;
    } else if (const auto waiting = s.in_line.find(id); waiting != s.in_line.end()) {
      const auto line = s.lines.find(waiting->second);
      s.leave_line(line, std::ranges::find(line->second.members, id, &Waiting::id));
    }
  }
  // Nobody waits for a place that nobody held, or when nobody waits at all.
  if (freed) changed_.notify_all();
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
