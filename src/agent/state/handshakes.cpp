#include "agent/state/handshakes.hpp"

#include <algorithm>
#include <mutex>
#include <ranges>
#include <utility>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/places.hpp"
#include "runtime/timeout.hpp"

namespace state {

struct Handshakes::Core {
  struct Entry {
    std::uint64_t id;
    std::string address;
    Clock::time_point since;  // of the agent's wait on it
    bool proved = false;
    bool deciding = false;
    runtime::WatchSender<bool> taken;

    runtime::Standing standing() const {
      if (deciding) return {proved, std::nullopt};
      return {proved, since};
    }
  };

  Core(std::size_t capacity, std::size_t per_address, Clock::duration grace,
       std::function<Clock::time_point()> now)
      : capacity(capacity), per_address(per_address), grace(grace), now(std::move(now)) {}

  std::size_t held_by(std::string_view address) const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const Entry& e) { return e.address == address; }));
  }

  template <typename Change>
  void change(std::uint64_t id, Change change) {
    std::lock_guard lock(mutex);
    for (auto& e : entries)
      if (e.id == id) change(e);
  }

  const std::size_t capacity;
  const std::size_t per_address;
  const Clock::duration grace;
  const std::function<Clock::time_point()> now;
  mutable std::mutex mutex;
  std::vector<Entry> entries;  // in admission order
  std::uint64_t next_id = 0;
  // Wakes `enter` when a place is given back.
  runtime::Notify released;
};

Handshakes::Place::Place(std::shared_ptr<Core> core, std::uint64_t id,
                         runtime::WatchReceiver<bool> taken)
    : core_(std::move(core)), id_(id), taken_(std::move(taken)) {}

Handshakes::Place::~Place() {
  std::size_t erased = 0;
  {
    std::lock_guard lock(core_->mutex);
    erased = std::erase_if(core_->entries, [&](const Core::Entry& e) { return e.id == id_; });
  }
  if (erased > 0) core_->released.notify_all();
}

void Handshakes::Place::progressed() {
  const auto now = core_->now();
  core_->change(id_, [&](Core::Entry& e) { e.since = now; });
}

void Handshakes::Place::proved() {
  core_->change(id_, [](Core::Entry& e) { e.proved = true; });
}

void Handshakes::Place::deciding() {
  core_->change(id_, [](Core::Entry& e) { e.deciding = true; });
}

void Handshakes::Place::decided() {
  const auto now = core_->now();
  core_->change(id_, [&](Core::Entry& e) {
    e.deciding = false;
    e.since = now;
  });
}

boost::asio::awaitable<void> Handshakes::Place::taken() {
  // Only a taking sends; the sender goes only with the entry, which is then
  // taken as well.
  co_await taken_.changed();
}

Handshakes::Handshakes(std::size_t capacity, std::size_t per_address, Clock::duration grace,
                       std::function<Clock::time_point()> now)
    : core_(std::make_shared<Core>(capacity, per_address, grace, std::move(now))) {}

Handshakes::Admission Handshakes::admit(std::string_view address) {
  Admission admission;
  // The clock is its maker's: read before the lock, like every call out.
  const auto now = core_->now();
  std::lock_guard lock(core_->mutex);
  Core& core = *core_;
  // Paid from the address's own share first.
  const bool own_share = core.held_by(address) >= core.per_address;
  if (own_share || core.entries.size() >= core.capacity) {
    auto candidates = core.entries | std::views::filter([&](const Core::Entry& e) {
                        return !own_share || e.address == address;
                      });
    const auto giving =
        runtime::giving_way(candidates, [](const Core::Entry& e) { return e.standing(); });
    if (giving == candidates.end()) return admission;
    if (now - giving->since < core.grace) {
      admission.retry_at = giving->since + core.grace;
      return admission;
    }
    giving->taken.send(true);
    core.entries.erase(giving.base());
    admission.reclaimed = true;
  }
  auto [sender, receiver] = runtime::make_watch(false);
  const std::uint64_t id = core.next_id++;
  core.entries.push_back(
      Core::Entry{id, std::string(address), now, false, false, std::move(sender)});
  admission.place.reset(new Place(core_, id, std::move(receiver)));
  return admission;
}

boost::asio::awaitable<Handshakes::Admission> Handshakes::enter(std::string address) {
  for (;;) {
    // Listening before the try: a place given back in between still wakes us.
    const runtime::Notify::Ticket ticket = core_->released.listen();
    Admission admission = admit(address);
    if (admission.place || !admission.retry_at) co_return admission;
    co_await runtime::with_timeout(*admission.retry_at - core_->now(),
                                   core_->released.wait(ticket));
  }
}

std::size_t Handshakes::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

std::size_t Handshakes::available() const {
  std::lock_guard lock(core_->mutex);
  return core_->capacity - std::min(core_->capacity, core_->entries.size());
}

std::size_t Handshakes::addresses() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string_view> seen;
  for (const auto& e : core_->entries) {
    if (std::find(seen.begin(), seen.end(), e.address) == seen.end()) seen.push_back(e.address);
  }
  return seen.size();
}

}  // namespace state
