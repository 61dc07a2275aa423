#include "agent/state/handshakes.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace state {

struct Handshakes::Core {
  struct Entry {
    std::uint64_t id;
    std::string address;
    Stage stage;
    std::chrono::steady_clock::time_point since;  // of the stage
    runtime::WatchSender<bool> taken;
  };

  Core(std::size_t capacity, std::size_t per_address)
      : capacity(capacity), per_address(per_address) {}

  std::size_t held_by(std::string_view address) const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const Entry& e) { return e.address == address; }));
  }

  // The place that gives way among those `eligible` allows: lowest stage, then
  // the address with the most places, then the longest in its stage.
  template <typename Eligible>
  std::optional<std::size_t> victim(Eligible eligible) const {
    std::optional<std::size_t> best;
    auto rank = [&](const Entry& e) {
      return std::tuple(e.stage, entries.size() - held_by(e.address), e.since);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.stage == Stage::deciding || !eligible(e)) continue;
      if (!best || rank(e) < rank(entries[*best])) best = i;
    }
    return best;
  }

  void take(std::size_t index) {
    entries[index].taken.send(true);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
  }

  const std::size_t capacity;
  const std::size_t per_address;
  mutable std::mutex mutex;
  std::vector<Entry> entries;  // in admission order
  std::uint64_t next_id = 0;
};

Handshakes::Place::Place(std::shared_ptr<Core> core, std::uint64_t id,
                         runtime::WatchReceiver<bool> taken)
    : core_(std::move(core)), id_(id), taken_(std::move(taken)) {}

Handshakes::Place::~Place() {
  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->entries, [&](const Core::Entry& e) { return e.id == id_; });
}

void Handshakes::Place::reached(Stage stage) {
  std::lock_guard lock(core_->mutex);
  for (auto& e : core_->entries) {
    if (e.id != id_ || e.stage >= stage) continue;
    e.stage = stage;
    e.since = std::chrono::steady_clock::now();
  }
}

boost::asio::awaitable<void> Handshakes::Place::taken() {
  // Only a taking sends; the sender goes only with the entry, which is then
  // taken as well.
  co_await taken_.changed();
}

Handshakes::Handshakes(std::size_t capacity, std::size_t per_address)
    : core_(std::make_shared<Core>(capacity, per_address)) {}

Handshakes::Admission Handshakes::admit(std::string_view address) {
  Admission admission;
  std::lock_guard lock(core_->mutex);
  Core& core = *core_;
  if (core.held_by(address) >= core.per_address) {
    // Paid from the address's own share first.
    const auto own = core.victim([&](const Core::Entry& e) { return e.address == address; });
    if (!own) return admission;
    core.take(*own);
    admission.reclaimed = true;
  } else if (core.entries.size() >= core.capacity) {
    const auto any = core.victim([](const Core::Entry&) { return true; });
    if (!any) return admission;
    core.take(*any);
    admission.reclaimed = true;
  }
  auto [sender, receiver] = runtime::make_watch(false);
  const std::uint64_t id = core.next_id++;
  core.entries.push_back(Core::Entry{id, std::string(address), Stage::connected,
                                     std::chrono::steady_clock::now(), std::move(sender)});
  admission.place.reset(new Place(core_, id, std::move(receiver)));
  return admission;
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
