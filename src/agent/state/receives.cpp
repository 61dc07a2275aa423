#include "agent/state/receives.hpp"

#include <utility>
#include <vector>

namespace state {

Receives::Entry::Entry(Receives& registry, std::string peer_id)
    : registry_(registry), peer_id_(std::move(peer_id)), positions_(std::make_shared<Positions>()) {
  registry_.sessions_.with_lock([&](auto& map) { map.emplace(peer_id_, positions_); });
}

Receives::Entry::~Entry() {
  registry_.sessions_.with_lock([&](auto& map) {
    auto [first, last] = map.equal_range(peer_id_);
    for (auto it = first; it != last; ++it) {
      if (it->second != positions_) continue;
      map.erase(it);
      return;
    }
  });
}

void Receives::release(std::string_view peer_id, std::string_view transfer_id) {
  // Copied out, so the descriptors close outside the registry's lock; a set
  // whose session ends meanwhile goes with the last copy.
  auto sets = sessions_.with_read([&](const auto& map) {
    std::vector<std::shared_ptr<Positions>> out;
    auto [first, last] = map.equal_range(peer_id);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  });
  for (const auto& positions : sets) {
    if (auto found = positions->find(transfer_id); found != positions->end())
      positions->erase(found);
  }
}

}  // namespace state
