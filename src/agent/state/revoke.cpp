#include <optional>
#include <utility>
#include <vector>

#include "agent/files/async.hpp"
#include "agent/state/state.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"

namespace state {

boost::asio::awaitable<void> State::revoke(std::string device_id) {
  ::store::AsyncStore db(store);
  auto gate_guard = co_await gate(device_id)->lock();

  revoked.with_lock([&](auto& set) { set.insert(device_id); });
  grants.with_lock([&](auto& map) {
    if (auto it = map.find(device_id); it != map.end()) map.erase(it);
  });
  // The close sender goes with the entry, under the lock: a session that missed
  // the value still sees its sender gone. Only the alive receiver is kept.
  auto alive = active.with_lock([&](auto& map) -> std::optional<runtime::WatchReceiver<bool>> {
    auto it = map.find(device_id);
    if (it == map.end()) return std::nullopt;
    Active entry = std::move(it->second);
    map.erase(it);
    entry.close.send(true);
    return std::move(entry.alive);
  });

  try {
    co_await db.revoke(device_id);
  } catch (...) {
    alive.reset();
    throw;
  }
  gate_guard.unlock();

  // The teardown takes the gate released above, so this cannot wait for itself.
  // No time limit: returning early would let the caller believe the session is over.
  if (alive) {
    co_await alive->wait_for([](bool done) { return done; });
    alive.reset();
  }

  auto decisions = pairings.with_lock([&](auto& map) {
    std::vector<runtime::Sender<bool>> handles;
    for (auto& [attempt_id, attempt] : map)
      if (attempt.peer_id == device_id) handles.push_back(attempt.decision);
    return handles;
  });
  // A full or closed channel means the attempt already has its answer or is over.
  for (auto& decision : decisions) decision.try_send(false);
  decisions.clear();

  // Every cancelled transfer of the device, also those cancelled before: an earlier
  // revocation that stopped half-way leaves its later files for this one.
  const files::Context ctx{data_dir, &store, {}};
  auto transfers = co_await db.transfers();
  for (const auto& transfer : transfers) {
    if (transfer.peer_id != device_id || transfer.status != protocol::TransferStatus::cancelled)
      continue;
    co_await files::async::remove_partial(runtime::blocking_pool(), ctx, transfer);
  }

  events.send();
}

}  // namespace state
