#include "agent/network/session.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/files/async.hpp"
#include "agent/network/engine.hpp"
#include "agent/network/pairing.hpp"
#include "agent/network/stopping.hpp"
#include "agent/state/state.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/text.hpp"
#include "runtime/pool.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "store/async.hpp"
#include "store/history.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace network {

namespace asio = boost::asio;
using protocol::Control;
using tavorin::Error;

namespace {

constexpr std::size_t kMaxNameScalars = 80;
constexpr std::size_t kMaxPlatformBytes = 32;

using transport::crypto::hex;

// The device as the peer sent it; checked, never trimmed.
bool valid_hello_device(const protocol::Device& device, const std::string& peer_id) {
  namespace text = protocol::text;
  if (device.id != peer_id) return false;
  if (!text::valid_utf8(device.name)) return false;
  if (text::trim_white_space(device.name).empty()) return false;
  if (text::count_code_points(device.name) > kMaxNameScalars) return false;
  return device.platform.size() <= kMaxPlatformBytes;
}

asio::awaitable<protocol::Device> receive_hello(transport::Connection& connection,
                                                const std::string& peer_id,
                                                state::Timing::duration limit,
                                                state::Handshakes::Place* place) {
  // Named: GCC mishandles class temporaries inside a co_await expression.
  std::string timed_out = "peer hello timed out";
  Control control = co_await runtime::with_timeout(limit, connection.recv_control(), timed_out);
  if (place) place->progressed();
  const auto* hello = std::get_if<Control::Hello>(&control);
  if (!hello) throw Error("missing device metadata");
  if (!valid_hello_device(hello->device, peer_id)) throw Error("invalid device metadata");
  co_return hello->device;
}

// Pairing when the initiator asked for it, else the pinned key must match.
asio::awaitable<void> authorize(std::shared_ptr<state::State> state,
                                transport::Connection& connection, const protocol::Device& peer,
                                bool initiator, std::optional<std::string> attempt,
                                state::Handshakes::Place* place) {
  if (connection.pairing) {
    Asker asker{place ? place->address() : std::string(), place};
    co_await pair(state, connection, peer, initiator, std::move(attempt), std::move(asker));
    co_return;
  }
  const protocol::Trust trust = co_await store::AsyncStore(state->store).trusted(peer.id);
  if (trust.key != hex(connection.remote_key)) throw Error("pinned key mismatch");
}

asio::awaitable<void> receive_ready(transport::Connection& connection, const std::string& token,
                                    state::Timing::duration limit) {
  std::string timed_out = "peer ready timed out";
  Control control = co_await runtime::with_timeout(limit, connection.recv_control(), timed_out);
  const auto* ready = std::get_if<Control::Ready>(&control);
  if (!ready || ready->session != token) throw Error("remote is not ready");
}

// Under the gate, then `active`: never the other way round.
asio::awaitable<void> register_session(state::State& state, const std::string& peer_id,
                                       state::Active entry) {
  auto gate = co_await state.gate(peer_id)->lock();
  // The trust may have been withdrawn while the Ready exchange ran.
  co_await store::AsyncStore(state.store).trusted(peer_id);
  const bool refused = state.active.with_lock([&](auto& map) {
    auto it = map.find(peer_id);
    if (it == map.end()) {
      map.emplace(peer_id, std::move(entry));
      return false;
    }
    if (!replaces(it->second.preferred, it->second.session, entry.preferred, entry.session))
      return true;
    // The old session's run ends; its teardown then finds our token and leaves
    // the store alone.
    it->second.close.send(true);
    it->second = std::move(entry);
    return false;
  });
  if (refused) throw Error("duplicate session");
}

// A session refreshes what is known of a device but never creates an observation.
void refresh_observation(state::State& state, const protocol::Device& peer) {
  state.observations.with_lock([&](auto& map) {
    auto it = map.find(peer.id);
    if (it == map.end()) return;
    it->second.device = peer;
    it->second.last_seen = protocol::now_ms();
  });
}

// What a settle left: its first failure, and whether a record is still unsaved.
struct Settled {
  std::optional<Error> failure;
  bool unsaved = false;
};

// Messages and transfers in flight go back to states the next session resumes.
// Every step is taken whatever failed before it: on a full disk no record can
// be saved, yet each partial file is still cut back to its durable offset.
asio::awaitable<Settled> settle(std::shared_ptr<state::State> state, const std::string& peer_id) {
  const store::AsyncStore db(state->store);
  Settled settled;
  auto failed = [&settled](const Error& e, bool unsaved) {
    if (!settled.failure) settled.failure = e;
    settled.unsaved = settled.unsaved || unsaved;
  };
  // Only the open rows, through their indexes: a device that reconnects again
  // and again must not make each end read its whole history.
  std::vector<protocol::Message> messages;
  try {
    messages = co_await store::open_messages(state->store, peer_id);
  } catch (const Error& e) {
    failed(e, true);
  }
  for (auto& message : messages) {
    if (message.status != protocol::MessageStatus::sending) continue;
    message.status = protocol::MessageStatus::pending;
    try {
      co_await db.save_message(message);
    } catch (const Error& e) {
      failed(e, true);
    }
  }
  std::vector<protocol::Transfer> transfers;
  try {
    transfers = co_await store::open_transfers_of(state->store, peer_id);
  } catch (const Error& e) {
    failed(e, true);
  }
  const files::Context ctx{state->data_dir, &state->store, {}};
  for (auto& transfer : transfers) {
    if (transfer.peer_id != peer_id || transfer.status != protocol::TransferStatus::transferring)
      continue;
    transfer.status = protocol::TransferStatus::paused;
    try {
      co_await db.save_transfer(transfer);
    } catch (const Error& e) {
      failed(e, true);
    }
    if (transfer.direction != protocol::Direction::incoming) continue;
    // Bytes past the durable offset were never acknowledged. A file shorter than
    // the offset is an error, never extended: zeros would pass for durable bytes.
    const files::CutResult cut =
        co_await files::async::truncate_partial(runtime::blocking_pool(), ctx, transfer);
    if (!cut.ok()) failed(*cut.error, false);
  }
  co_return settled;
}

// Saves what a teardown could not, once the store takes it again, so the
// device's work does not stay "transferring" until its next session. Ends when
// everything is saved, when the device has a session again (which then owns
// its work) or when the agent stops. The device leaves `unsettled` under its
// gate, where a failing teardown enters it.
asio::awaitable<void> settle_again(std::shared_ptr<state::State> state, std::string peer_id) {
  // Also when a stop ends a wait with an exception: nothing tries after it.
  struct Leave {
    state::State& state;
    const std::string& peer_id;
    ~Leave() {
      state.unsettled.with_lock([&](auto& set) { set.erase(peer_id); });
    }
  };
  std::optional<Leave> leave(std::in_place, *state, peer_id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(state->timing.settle_retry);
    co_await timer.async_wait(asio::use_awaitable);
    auto gate = co_await state->gate(peer_id)->lock();
    const bool owned =
        state->active.with_read([&](const auto& map) { return map.find(peer_id) != map.end(); });
    if (!owned && (co_await settle(state, peer_id)).unsaved) continue;
    leave.reset();
    if (!owned) state->events.send();
    co_return;
  }
}

// Gives up the registration, when it is still ours, and settles the device's
// work under its gate. What could not be saved is left to `settle_again`; the
// first failure is thrown after everything else was done.
asio::awaitable<void> teardown(std::shared_ptr<state::State> state, const std::string& peer_id,
                               const std::string& token) {
  auto gate = co_await state->gate(peer_id)->lock();
  const bool ours = state->active.with_lock([&](auto& map) {
    auto it = map.find(peer_id);
    if (it == map.end() || it->second.session != token) return false;
    map.erase(it);
    return true;
  });
  // Replaced, or revoked: the owner of the device now decides about its work.
  if (!ours) co_return;
  const Settled settled = co_await settle(state, peer_id);
  if (settled.unsaved &&
      state->unsettled.with_lock([&](auto& set) { return set.insert(peer_id).second; })) {
    if (!state->tasks.spawn(runtime::inner_executor(co_await asio::this_coro::executor),
                            settle_again(state, peer_id)))
      state->unsettled.with_lock([&](auto& set) { set.erase(peer_id); });
  }
  if (settled.failure) throw *settled.failure;
}

// Ends when the session is told to close. Whichever way it ends (told to
// close, the engine ended, the agent stops) the socket closes first: an engine
// write that waits on a peer that stopped reading ends at once instead of at
// its write limit, and the race below awaits the engine's end.
asio::awaitable<void> until_closed(runtime::WatchReceiver<bool>& close,
                                   transport::Connection& connection) {
  struct Closing {
    transport::Connection& connection;
    ~Closing() { connection.close(); }
  } closing{connection};
  co_await close.changed();
}

// A connection from its first byte to the peer's accepted Ready.
struct Opened {
  std::optional<transport::Connection> connection;
  std::string peer_id;
  protocol::Device own;
  protocol::Device peer;
  std::string token;
  std::optional<runtime::Semaphore::Permit> session_permit;
};

// Whether `key` is the pinned key of a device paired with us: what ranks an
// inbound connection as proved at the handshake caps.
asio::awaitable<bool> paired_key(state::State& state, const std::string& peer_id,
                                 const std::vector<std::uint8_t>& key) {
  const auto trust = co_await store::AsyncStore(state.store).trust(peer_id);
  co_return trust && !trust->revoked && trust->key == hex(key);
}

asio::awaitable<Opened> open(std::shared_ptr<state::State> state, asio::ip::tcp::socket stream,
                             bool initiator, bool pairing, std::optional<std::string> expected,
                             std::optional<std::string> attempt, state::Handshakes::Place* place) {
  const state::Timing& timing = state->timing;
  std::function<void()> progressed;
  if (place) progressed = [place] { place->progressed(); };
  Opened opened;
  opened.connection.emplace(co_await transport::Connection::connect(
      std::move(stream), state->private_key, initiator, pairing, {timing.handshake, timing.write},
      std::move(progressed)));
  transport::Connection& connection = *opened.connection;
  const std::string peer_id = transport::device_id(connection.remote_key);
  opened.peer_id = peer_id;

  // Refusals come before any byte of Hello: a revoked device or a wrong peer
  // learns nothing about us.
  if (state->revoked.with_read([&](const auto& set) { return set.contains(peer_id); }))
    throw Error("device was revoked");
  opened.own = co_await state->device.get();
  if (opened.own.id == peer_id) throw Error("self connection");
  if (expected && *expected != peer_id) throw Error("discovered identity does not match Noise key");
  if (place) {
    const bool proved = co_await paired_key(*state, peer_id, connection.remote_key);
    if (proved) place->proved();
  }

  // Each side sends before it reads, so neither waits for the other.
  const Control hello{Control::Hello{opened.own}};
  co_await connection.control(hello);
  opened.peer = co_await receive_hello(connection, peer_id, timing.hello, place);
  co_await authorize(state, connection, opened.peer, initiator, std::move(attempt), place);

  opened.session_permit = state->session_slots.try_acquire();
  if (!opened.session_permit) throw Error("too many authenticated sessions");
  opened.token = hex(connection.handshake_hash);
  const Control ready_record{Control::Ready{opened.token}};
  co_await connection.control(ready_record);
  co_await receive_ready(connection, opened.token, timing.ready);
  co_return opened;
}

// The opening, ended when a newer connection takes its place. A stop of the
// agent still ends it with operation_aborted.
asio::awaitable<Opened> reclaimable(asio::awaitable<Opened> opening,
                                    state::Handshakes::Place& place) {
  auto run = co_await runtime::race(std::move(opening), place.taken());
  if (auto& opened = std::get<0>(run.values)) co_return std::move(*opened);
  if (std::get<1>(run.values)) throw Error("handshake place taken by a newer connection");
  std::rethrow_exception(run.errors[0] ? run.errors[0] : run.errors[1]);
}

}  // namespace

bool replaces(bool existing_preferred, const std::string& existing_token, bool preferred,
              const std::string& token) {
  if (existing_preferred != preferred) return preferred;
  return token > existing_token;
}

asio::awaitable<void> session(asio::ip::tcp::socket stream, std::shared_ptr<state::State> state,
                              HandshakePermit permit, bool initiator, bool pairing,
                              std::optional<std::string> expected,
                              std::optional<std::string> attempt) {
  std::optional<HandshakePermit> handshake_permit(std::move(permit));
  state::Handshakes::Place* place = handshake_permit->place.get();
  auto opening = open(state, std::move(stream), initiator, pairing, std::move(expected),
                      std::move(attempt), place);
  std::optional<Opened> opening_done;
  if (place) {
    opening_done.emplace(co_await reclaimable(std::move(opening), *place));
  } else {
    opening_done.emplace(co_await std::move(opening));
  }
  handshake_permit.reset();
  Opened& opened = *opening_done;
  std::optional<transport::Connection>& connection = opened.connection;
  const std::string& peer_id = opened.peer_id;
  const protocol::Device& own = opened.own;
  const protocol::Device& peer = opened.peer;
  const std::string& token = opened.token;

  auto [close_sender, close] = runtime::make_watch(false);
  auto [alive, alive_receiver] = runtime::make_watch(false);
  // Both ends of a connection compute the same flag: the connection opened by
  // the device with the smaller id is the preferred one.
  const bool preferred = initiator == (own.id < peer_id);
  state::Active entry{token, std::move(close_sender), std::move(alive_receiver), preferred};
  co_await register_session(*state, peer_id, std::move(entry));
  refresh_observation(*state, peer);
  state->events.send();

  // Until told to close or the engine fails. The race awaits a cancelled
  // engine to its end, so it no longer holds the gate the teardown takes.
  std::exception_ptr run_error;
  try {
    auto closed = until_closed(close, *connection);
    auto engine = ready(state, *connection, peer_id, token);
    auto run = co_await runtime::race(std::move(closed), std::move(engine));
    if (run.first == 1) run_error = run.errors[1];
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  // The agent is stopping: the next start's recovery settles this device.
  if (co_await stopping()) throw_stopped();

  connection.reset();
  // A failed teardown went on past its failure, so rows may have changed all
  // the same; only a finished one sets the liveness watch (its channel closes
  // either way).
  std::exception_ptr teardown_error;
  try {
    co_await teardown(state, peer_id, token);
  } catch (const Error&) {
    teardown_error = std::current_exception();
  }
  if (!teardown_error) alive.send(true);
  state->events.send();
  if (teardown_error) std::rethrow_exception(teardown_error);
  if (run_error) std::rethrow_exception(run_error);
}

}  // namespace network
