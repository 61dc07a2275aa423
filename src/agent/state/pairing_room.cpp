/*
 * Keeps a per-address penalty table and a queue of newcomers' turns behind one mutex. The table
 * calls go through find, which drops an entry once it fades; enter, leave and first rank the
 * turns, and leave wakes the waiters through open. Each time-dependent call reads the clock before
 * taking the lock.
 */
#include "agent/state/pairing_room.hpp"

#include <algorithm>
#include <utility>

namespace state {

PairingRoom::PairingRoom(Rules rules, std::function<Clock::time_point()> now)
    : rules_(rules), now_(std::move(now)) {}

PairingRoom::Table::iterator PairingRoom::find(std::string_view address, Clock::time_point now) {
  const auto it = table_.find(address);
  // An entry lasts until penalty_cap past its wait's end: with a 10 min cap, a wait ending at t is
  // erased by the first look-up at t + 10 min or later.
  if (it == table_.end() || now < it->second.until + rules_.penalty_cap) return it;
  table_.erase(it);
  return table_.end();
}

PairingRoom::Clock::duration PairingRoom::held_back(std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  const auto it = find(address, now);
  if (it == table_.end() || it->second.until <= now) return Clock::duration::zero();
  return it->second.until - now;
}

bool PairingRoom::wasted(std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  return find(address, now) != table_.end();
}

void PairingRoom::strike(std::string_view address) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = find(address, now);
  if (it == table_.end()) {
    // Evicts only to add a new address.
    if (table_.size() >= rules_.addresses && !table_.empty()) {
      // Struck longest ago: the least likely to be asking still.
      table_.erase(std::ranges::min_element(
          table_, {}, [](const Table::value_type& entry) { return entry.second.struck; }));
    }
    it = table_.emplace(std::string(address), Entry{}).first;
  }
  Entry& entry = it->second;
  Clock::duration wait = rules_.penalty;
  // Doubling stops at the cap, so a large strike count cannot overflow: with 2 s and 10 min,
  // strikes wait 2, 4, 8 s, and the tenth waits 600 s, its 1024 s cut at the cap.
  for (unsigned n = 0; n < entry.strikes && wait < rules_.penalty_cap; ++n) wait *= 2;
  entry.strikes = std::min(entry.strikes + 1, 64u);
  entry.struck = now;
  entry.until = now + std::min(wait, rules_.penalty_cap);
}

void PairingRoom::forgive(std::string_view address) {
  std::lock_guard lock(mutex_);
  if (const auto it = table_.find(address); it != table_.end()) table_.erase(it);
}

std::size_t PairingRoom::held_back_count() {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  // Counts only running waits; faded entries stay until a look-up erases them.
  return static_cast<std::size_t>(std::ranges::count_if(
      table_, [&](const Table::value_type& entry) { return now < entry.second.until; }));
}

PairingRoom::Turn PairingRoom::enter(bool wasted) {
  std::lock_guard lock(mutex_);
  // Turns start at 1 and only grow, so a lower turn came earlier.
  waiting_.push_back({++turns_, wasted});
  return turns_;
}

void PairingRoom::leave(Turn turn) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.turn == turn; });
  }
  // Woken outside the lock; another turn may now be first.
  open();
}

bool PairingRoom::first(Turn turn) {
  std::lock_guard lock(mutex_);
  // Blameless before wasting, then by the order they came in.
  const auto best = std::ranges::min_element(
      waiting_, {}, [](const Waiting& w) { return std::pair(w.wasted, w.turn); });
  // false sorts before true, so a blameless turn outranks every wasting one; with nobody waiting,
  // any turn is first.
  return best == waiting_.end() || best->turn == turn;
}

std::size_t PairingRoom::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace state
