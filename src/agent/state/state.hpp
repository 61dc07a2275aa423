#pragma once
// The one shared object of a running agent: the store, the identity, the own
// device and settings, the in-memory registries of observed devices, pairing
// attempts, live sessions, per-device gates, dials, grants and revocations, the
// admission semaphores, the change broadcast, the outbox signal and the phone
// session slot. Nothing here is persisted; start-up builds it once and every task
// holds it through a shared pointer.
//
// Lock discipline. Every map and the set sit behind a map lock that is held only
// for the one map operation (the callable cannot be a coroutine): never call the
// store, wait or take a second map lock inside it. The per-device gate is the lock
// held across store calls and file work on one peer; take it before touching
// `active` for that device, never while a map lock is held. `mobile` is the only
// async mutex held across awaits besides the gates.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/state/handshakes.hpp"
#include "agent/state/pairing_room.hpp"
#include "agent/state/timing.hpp"
#include "protocol/records.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/map_lock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/notify.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_group.hpp"
#include "runtime/watch.hpp"
#include "store/store.hpp"

namespace mobile {
class Session;
}
namespace mobile_trust {
struct Registry;
}

namespace state {

class Receives;

// One observed device, as its writer (DNS-SD, --peer, a session) last saw it.
struct Observation {
  protocol::Device device;
  std::vector<std::string> addresses;  // IP address texts
  uint16_t port = 0;
  bool online = false;
  bool paired = false;
  int64_t last_seen = 0;  // protocol::now_ms of the last sighting
  bool operator==(const Observation&) const = default;
};

// A pairing attempt waiting for the users: the `Pairing` the API lists, and the
// sending end of the channel that carries the local decision to the running
// pairing (capacity 2; revocation offers false without waiting).
struct PairAttempt : protocol::Pairing {
  runtime::Sender<bool> decision;
  // The address a stranger's request came from; none for the user's own
  // pairing, started on this agent.
  std::optional<std::string> from = std::nullopt;
  // Listing order: a smaller one was listed earlier.
  std::uint64_t listed = 0;
  // When it was listed, on `PairingRoom::now`: it keeps its place for the hold.
  PairingRoom::Clock::time_point listed_at{};
  // Its address had wasted a request before (state/pairing_room.hpp).
  bool wasted = false;

  const protocol::Pairing& pairing() const { return *this; }
};

// The registered session of one device. The session keeps the other ends: it
// ends when `close` becomes true, and publishes true on `alive` (then drops that
// sender) once its teardown is over.
struct Active {
  std::string session;  // the session token
  runtime::WatchSender<bool> close;
  runtime::WatchReceiver<bool> alive;
  bool preferred = false;
};

// The local user's permission to (re-)pair one device.
struct PairGrant {
  std::string attempt;
  int64_t expires_at = 0;
  bool operator==(const PairGrant&) const = default;
};

// Strangers' pairing requests listed at once; the user's own are not counted.
inline constexpr std::size_t kPairingSlots = 4;
inline constexpr std::size_t kHandshakeSlots = 16;
// Inbound handshakes one remote address may have in progress at once.
inline constexpr std::size_t kHandshakesPerAddress = 4;
inline constexpr std::size_t kSessionSlots = 64;
inline constexpr std::size_t kUploadSlots = 1;
inline constexpr std::size_t kEventCapacity = 64;

// Everything start-up (or a test) knows before the state exists.
struct Init {
  store::Store store;
  protocol::Device device;
  std::vector<std::uint8_t> private_key;  // 32 bytes
  std::string token;                      // 64 lowercase hex digits, never stored
  std::filesystem::path data_dir;         // canonical
  protocol::Settings settings;
  uint16_t http_port = 0;  // the bound HTTP port, for `host` and `origin`
  uint16_t tcp_port = 0;   // the bound peer port
  std::shared_ptr<mobile_trust::Registry> registry;
  Timing timing;  // the product's waits unless a test shortens them
};

class State {
 public:
  // Empty maps, full semaphores, no phone session, no event receivers. The
  // store's writes refused for any cause outside them (a full disk, a lock
  // another program holds, an I/O error) go to the log from here on: the
  // WARN "history could not be saved" (fields `error`, `refused`: the writes
  // refused since the line before) at once and then at most once per
  // `Timing::space_log`, and after each WARN, at the first write that works,
  // one INFO "history can be saved again" (`refused` since the WARN). Waits
  // for the store's worker once.
  static std::shared_ptr<State> create(Init init);
  explicit State(Init init);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Keyed by text, looked up by any string type.
  template <typename V>
  using Map = runtime::MapLock<std::map<std::string, V, std::less<>>>;

  ::store::Store store;
  runtime::RwLock<protocol::Device> device;
  const std::vector<std::uint8_t> private_key;
  const std::string token;
  const std::filesystem::path data_dir;
  runtime::RwLock<protocol::Settings> settings;
  const std::string origin;  // "http://" + host
  const std::string host;    // "127.0.0.1:" + the HTTP port
  Map<Observation> observations;
  Map<PairAttempt> pairings;
  Map<Active> active;
  // Unused gates (nobody holds a reference, the lock or a place in its queue)
  // go whenever the map has doubled: strangers cannot make it grow for good.
  Map<std::shared_ptr<runtime::AsyncMutex>> gates;
  Map<bool> dialing;
  // Devices whose last session teardown could not save all it had to: one task
  // each saves it again (network/session.cpp). Changed under the device's gate.
  runtime::MapLock<std::set<std::string, std::less<>>> unsettled;
  Map<PairGrant> grants;
  runtime::MapLock<std::set<std::string, std::less<>>> revoked;  // revoked during this run
  // Addresses with a stranger's pairing request under way or listed: one each.
  runtime::MapLock<std::set<std::string, std::less<>>> pairing_from;
  // Which strangers' requests may be listed, and the addresses' penalties.
  PairingRoom pairing_room;
  runtime::Broadcast events{kEventCapacity};
  // Inbound connections until their Ready, in their addresses' lines until
  // they have a place (state/handshakes.hpp).
  Handshakes handshakes;
  // The agent's own dials: strangers' connections never take these.
  runtime::Semaphore dial_slots{kHandshakeSlots};
  runtime::Semaphore session_slots{kSessionSlots};
  runtime::Semaphore upload_slot{kUploadSlots};
  const uint16_t tcp_port;
  runtime::Mutex<std::shared_ptr<::mobile::Session>> mobile;  // the open phone session
  runtime::Notify outbox;
  const std::shared_ptr<::mobile_trust::Registry> registry;
  const Timing timing;
  // The peer network's tasks: the accept loop and its sessions, the reconnect
  // loop and its dials. The end of the run stops them and waits for them.
  runtime::TaskGroup tasks;
  // What the sessions hold for the incoming transfers they are receiving
  // (state/receives.hpp): whatever ends one lets go of it at once.
  const std::shared_ptr<Receives> receives;

  // The device's gate: the same mutex for the same id for as long as any task
  // holds it, holds its lock or waits for it (a fresh one after that). The map
  // is locked only for the look-up; lock the returned mutex afterwards:
  //   auto guard = co_await state.gate(id)->lock();
  std::shared_ptr<runtime::AsyncMutex> gate(std::string_view device_id);

  // The device's trust record while `session` is its registered, open session.
  // Fails with "device was revoked", "device is not paired", "device is revoked"
  // or "stale connection", checked in that order, or with a store error.
  boost::asio::awaitable<protocol::Trust> authorized(std::string device_id, std::string session);

  // `authorized`, then the stored transfer `transfer_id`, read in the same job
  // of the store's worker: the same checks in the same order with the same
  // errors, then the store's ("transfer not found"), for one trip to the worker
  // instead of two. For a caller that reads the transfer right after the check.
  boost::asio::awaitable<protocol::Transfer> authorized_transfer(std::string device_id,
                                                                 std::string session,
                                                                 std::string transfer_id);

  // `authorized_transfer` with the store's counts of written transfer and trust
  // rows as its job saw them. While neither count has moved, the store answers
  // the same again, and `check_session` is all of the check that can change.
  struct CheckedTransfer {
    protocol::Transfer transfer;
    uint64_t transfer_writes = 0;
    uint64_t trust_writes = 0;
  };
  boost::asio::awaitable<CheckedTransfer> checked_transfer(std::string device_id,
                                                           std::string session,
                                                           std::string transfer_id);
  // The checks of `authorized` held in memory: "device was revoked", then
  // "stale connection". Safe on any thread.
  void check_session(std::string_view device_id, std::string_view session) const;

  // After a store insertion deleted the oldest finished rows of `kind`
  // ("messages" or "transfers") to make room at its history limit: the INFO
  // line "oldest finished history removed" (fields `kind`, `rows`), summed to
  // at most one per `Timing::removal_log` per kind with the rows removed since
  // the line before, never their text or file names; and one change notice.
  // Nothing when `rows` is 0.
  void made_room(std::string_view kind, int64_t rows);

  // The device list: observations merged with trust records and live sessions,
  // sorted by name as byte strings. Fails only when the trust records cannot be read.
  boost::asio::awaitable<std::vector<protocol::Peer>> peers();

  // Withdraws the local user's trust in a device. Under its gate: the id joins
  // `revoked`, its grant goes, its session is told to close and its entry dropped,
  // and the store revokes the trust record and settles its messages and transfers.
  // Then, with the gate released (the session's teardown takes it), waits without
  // limit for that session's teardown, declines the device's pairing attempts,
  // removes the spool files of all its cancelled transfers and sends one change
  // notice. An id without a trust record fails with "device is not paired" after
  // the in-memory changes, which stay. Never wakes the outbox.
  boost::asio::awaitable<void> revoke(std::string device_id);

  // One user action on a stored transfer: "accept", "reject", "cancel" or
  // "retry" (byte for byte; anything else is "unknown action", reported only after
  // the peer's trust check). Runs under the peer's gate, deciding on the record
  // as read under it. A success wakes the outbox and sends one change notice; a
  // failure sends neither, even when a failed accept has stored the transfer as
  // "failed". "retry" of a received file that waits to be published
  // (files::awaits_publication) publishes it, the hash taken before the gate;
  // where it still cannot (files::conclude saved why, or a lowered limit
  // rejected it), the signals go and the action fails with the record's error.
  boost::asio::awaitable<void> transfer_action(std::string transfer_id, std::string action);

 private:
  // Throws "device was revoked" when the id was revoked during this run.
  void check_not_revoked(std::string_view device_id) const;
  // Throws "stale connection" unless `session` is the device's registered,
  // open session. Safe on any thread: it takes only the map lock.
  void check_current(std::string_view device_id, std::string_view session) const;
  boost::asio::awaitable<CheckedTransfer> read_authorized_transfer(std::string device_id,
                                                                   std::string session,
                                                                   std::string transfer_id) const;
};

}  // namespace state
