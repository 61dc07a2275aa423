#include "agent/state/state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "agent/log/logging.hpp"
#include "agent/state/receives.hpp"
#include "protocol/error.hpp"
#include "store/async.hpp"

namespace state {

namespace {

Handshakes::Limits handshake_limits() {
  Handshakes::Limits limits;
  limits.capacity = kHandshakeSlots;
  limits.per_address = kHandshakesPerAddress;
  return limits;
}

PairingRoom::Rules pairing_rules(const Timing& timing) {
  PairingRoom::Rules rules;
  rules.places = kPairingSlots;
  rules.hold = timing.pairing_hold;
  rules.penalty = timing.pairing_penalty;
  rules.penalty_cap = timing.pairing_penalty_cap;
  return rules;
}

std::string loopback_host(uint16_t http_port) {
  return "127.0.0.1:" + std::to_string(http_port);
}

// On a full disk, or with the database locked by another program (a backup
// tool, an open transaction of the sqlite3 shell), every chat, session and
// transfer step is refused, again and again until the cause is gone. One
// WARN says so at once, and then at most one a `interval`, each with the
// writes refused since the line before; the first write that works after a
// WARN is said in one INFO with the refusals since that WARN, so no line
// about an outage comes after the line that ends it. Both calls come from the
// store's worker thread alone. Holds nothing of the state: the store may
// outlive it.
::store::Database::SaveObserver save_log(Timing::duration interval) {
  struct Tally {
    std::optional<std::chrono::steady_clock::time_point> warned_at;
    bool warned = false;  // a WARN no INFO has answered yet
    std::uint64_t refused = 0;
  };
  auto tally = std::make_shared<Tally>();
  return {
      .refused =
          [interval, tally](const tavorin::Error& error) {
            ++tally->refused;
            const auto now = std::chrono::steady_clock::now();
            if (tally->warned_at && now - *tally->warned_at < interval) return;
            tally->warned_at = now;
            tally->warned = true;
            logging::summed(logging::Level::warn, "tavorin_agent", "history could not be saved",
                            {{"error", error}}, {{"refused", std::exchange(tally->refused, 0)}},
                            interval);
          },
      .back =
          [tally] {
            if (!std::exchange(tally->warned, false)) return;
            logging::info("tavorin_agent", "history can be saved again",
                          {{"refused", std::exchange(tally->refused, 0)}});
          },
  };
}

}  // namespace

std::shared_ptr<State> State::create(Init init) {
  return std::make_shared<State>(std::move(init));
}

State::State(Init init)
    : store(std::move(init.store)),
      device(std::move(init.device)),
      private_key(std::move(init.private_key)),
      token(std::move(init.token)),
      data_dir(std::move(init.data_dir)),
      settings(std::move(init.settings)),
      origin("http://" + loopback_host(init.http_port)),
      host(loopback_host(init.http_port)),
      pairing_room(pairing_rules(init.timing)),
      handshakes(handshake_limits(), init.timing.handshake_grace),
      tcp_port(init.tcp_port),
      registry(std::move(init.registry)),
      timing(init.timing),
      receives(std::make_shared<Receives>()) {
  store.observe_saves(save_log(timing.space_log));
}

void State::made_room(std::string_view kind, int64_t rows) {
  if (rows == 0) return;
  // A peer at the history limit removes rows with every chat it sends: one line
  // a second says how many went.
  logging::summed(logging::Level::info, "tavorin_agent", "oldest finished history removed",
                  {{"kind", kind}}, {{"rows", static_cast<std::uint64_t>(rows)}},
                  timing.removal_log);
  events.send();
}

namespace {

// No task holds a reference to the gate, holds its lock or waits for it: a new
// mutex serves the next caller just as well. Called with the map locked, where
// no new reference can be taken.
bool unused(const std::shared_ptr<runtime::AsyncMutex>& gate) {
  return gate.use_count() == 1 && !gate->is_locked() && gate->waiter_count() == 0;
}

}  // namespace

std::shared_ptr<runtime::AsyncMutex> State::gate(std::string_view device_id) {
  return gates.with_lock([&](auto& map) {
    auto it = map.find(device_id);
    if (it != map.end()) return it->second;
    // Every stranger whose Hello passes gets a gate; unused ones go whenever the
    // map has doubled, so it holds at most twice the gates in use (and 64).
    const std::size_t size = map.size();
    if (size >= 64 && (size & (size - 1)) == 0)
      std::erase_if(map, [](const auto& entry) { return unused(entry.second); });
    it = map.emplace(std::string(device_id), std::make_shared<runtime::AsyncMutex>()).first;
    return it->second;
  });
}

void State::check_not_revoked(std::string_view device_id) const {
  if (revoked.with_read([&](const auto& set) { return set.contains(device_id); }))
    throw tavorin::Error("device was revoked");
}

void State::check_current(std::string_view device_id, std::string_view session) const {
  // A session told to close is already stale, even before it has noticed.
  bool current = active.with_read([&](const auto& map) {
    auto it = map.find(device_id);
    return it != map.end() && it->second.session == session && !it->second.close.value();
  });
  if (!current) throw tavorin::Error("stale connection");
}

boost::asio::awaitable<protocol::Trust> State::authorized(std::string device_id,
                                                          std::string session) {
  check_not_revoked(device_id);
  auto trust = co_await ::store::AsyncStore(store).trusted(device_id);
  check_current(device_id, session);
  co_return trust;
}

// A plain function, not a coroutine: its lambda captures copies, never a
// coroutine's own parameters. The session check runs on the worker between the
// two reads, where the separate calls would make it.
boost::asio::awaitable<State::CheckedTransfer> State::read_authorized_transfer(
    std::string device_id, std::string session, std::string transfer_id) const {
  return ::store::run_async(store, [this, device_id, session, transfer_id](::store::Session& s) {
    // Taken on the worker, the only thread that writes: exactly the writes
    // the reads below see.
    CheckedTransfer out;
    out.transfer_writes = store.writes(::store::Table::transfers);
    out.trust_writes = store.writes(::store::Table::trust);
    s.trusted(device_id);
    check_current(device_id, session);
    out.transfer = s.transfer(transfer_id);
    return out;
  });
}

boost::asio::awaitable<protocol::Transfer> State::authorized_transfer(std::string device_id,
                                                                      std::string session,
                                                                      std::string transfer_id) {
  auto checked =
      co_await checked_transfer(std::move(device_id), std::move(session), std::move(transfer_id));
  co_return std::move(checked.transfer);
}

boost::asio::awaitable<State::CheckedTransfer> State::checked_transfer(std::string device_id,
                                                                       std::string session,
                                                                       std::string transfer_id) {
  check_not_revoked(device_id);
  co_return co_await read_authorized_transfer(std::move(device_id), std::move(session),
                                              std::move(transfer_id));
}

void State::check_session(std::string_view device_id, std::string_view session) const {
  check_not_revoked(device_id);
  check_current(device_id, session);
}

boost::asio::awaitable<std::vector<protocol::Peer>> State::peers() {
  auto live = active.with_lock([](const auto& map) {
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, entry] : map) ids.insert(id);
    return ids;
  });
  auto merged = observations.with_read([&](const auto& map) {
    std::map<std::string, protocol::Peer, std::less<>> peers;
    for (const auto& [id, seen] : map) {
      peers.emplace(
          id, protocol::Peer{seen.device.id, seen.device.name, seen.device.platform, seen.addresses,
                             seen.port, seen.online || live.contains(id), seen.paired});
    }
    return peers;
  });
  for (auto& trust : co_await ::store::AsyncStore(store).trusts()) {
    const auto& id = trust.device.id;
    auto it = merged.find(id);
    if (it == merged.end()) {
      it = merged
               .emplace(id,
                        protocol::Peer{
                            id, trust.device.name, trust.device.platform, {}, 0, false, false})
               .first;
    }
    it->second.paired = !trust.revoked;
    if (live.contains(id)) it->second.online = true;
  }
  std::vector<protocol::Peer> list;
  list.reserve(merged.size());
  for (auto& [id, peer] : merged) list.push_back(std::move(peer));
  // std::string compares as unsigned bytes: "Bob" < "alice" < "Émile".
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return list;
}

}  // namespace state
