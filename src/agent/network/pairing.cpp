#include "agent/network/pairing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/log/logging.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"
#include "store/async.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace network {

namespace {

namespace asio = boost::asio;
using protocol::Control;
constexpr char kTarget[] = "tavorin_agent::network";
using tavorin::Error;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCommitmentSize = 64;
constexpr std::size_t kNonceSize = 32;

// What the start checks saw; the final checks demand the same.
struct Start {
  std::optional<protocol::Trust> trust;
  std::optional<state::PairGrant> grant;
};

bool is_revoked_in_run(state::State& state, const std::string& id) {
  return state.revoked.with_lock([&](const auto& set) { return set.contains(id); });
}

// Steps under the gate: the run's revocations, the pinned key, the grant.
asio::awaitable<Start> check_start(state::State& state, const protocol::Device& peer,
                                   const std::string& key,
                                   const std::optional<std::string>& attempt) {
  auto gate = co_await state.gate(peer.id)->lock();
  if (is_revoked_in_run(state, peer.id)) throw Error("device was revoked");
  Start start;
  start.trust = co_await store::AsyncStore(state.store).trust(peer.id);
  if (start.trust && start.trust->key != key) throw Error("pinned identity changed");
  start.grant = state.grants.with_lock([&](const auto& map) -> std::optional<state::PairGrant> {
    auto it = map.find(peer.id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (start.trust && start.trust->revoked) {
    const bool admitted = start.grant && protocol::now_ms() < start.grant->expires_at &&
                          (!attempt || *attempt == start.grant->attempt);
    if (!admitted) throw Error("device is revoked; explicitly initiate pairing locally first");
  }
  co_return start;
}

using Attempts = std::map<std::string, state::PairAttempt, std::less<>>;

// Tested before the exchange, registered after it: two pairings of one device can
// both pass here, and the gate and the epoch check stop the second at its pin.
// A stranger that may wait for an opening (`can_wait`) is not refused here.
void check_room(state::State& state, const std::string& device, bool stranger, bool wasted,
                bool can_wait) {
  const bool no_room = stranger && !can_wait && state.pairings.with_lock([&](Attempts& map) {
    return !state.pairing_room.choose(map, wasted).room;
  });
  if (no_room) throw Error("too many pairing attempts");
  const bool pending = state.pairings.with_lock([&](const auto& map) {
    for (const auto& [id, attempt] : map)
      if (attempt.peer_id == device) return true;
    return false;
  });
  if (pending) throw Error("pairing already pending");
}

// A stranger's request holds its address's one seat from its start to its end.
class Seat {
 public:
  // None when the address holds its seat already.
  static std::unique_ptr<Seat> take(state::State& state, const std::string& address) {
    const bool taken =
        state.pairing_from.with_lock([&](auto& set) { return set.insert(address).second; });
    return taken ? std::unique_ptr<Seat>(new Seat(state, address)) : nullptr;
  }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() {
    state_.pairing_from.with_lock([&](auto& set) { set.erase(address_); });
  }

 private:
  Seat(state::State& state, std::string address) : state_(state), address_(std::move(address)) {}
  state::State& state_;
  std::string address_;
};

// Lists `attempt` when there is room and `turn` (a stranger's) is first. A
// stranger's, when strangers fill the list, takes the place of the one the
// room chooses: that one is handed back to end (its decision channel closes
// once it is dropped, outside the map's lock). `attempt` is left as it was
// when there is no room; `hold_ends` then says when the room may change.
std::optional<state::PairAttempt> list(
    state::State& state, const std::string& id, state::PairAttempt& attempt,
    std::optional<state::PairingRoom::Turn> turn, bool& listed,
    std::optional<state::PairingRoom::Clock::time_point>& hold_ends) {
  static std::atomic<std::uint64_t> order{0};
  attempt.listed = ++order;
  attempt.listed_at = state.pairing_room.now();
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.timing.decision).count();
  attempt.expires_at = protocol::now_ms() + lifetime;
  std::optional<state::PairAttempt> gave_way;
  listed = state.pairings.with_lock([&](Attempts& map) {
    if (attempt.from) {
      const auto choice = state.pairing_room.choose(map, attempt.wasted);
      hold_ends = choice.hold_ends;
      if (!choice.room || (turn && !state.pairing_room.first(*turn))) return false;
      if (choice.giving_way != map.end()) {
        gave_way.emplace(std::move(choice.giving_way->second));
        map.erase(choice.giving_way);
      }
    }
    map.insert_or_assign(id, std::move(attempt));
    return true;
  });
  return gave_way;
}

// A stranger's turn among the newcomers waiting, from its first try to list.
class Turn {
 public:
  Turn(state::PairingRoom& room, bool wasted) : room_(room), turn_(room.enter(wasted)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { room_.leave(turn_); }
  state::PairingRoom::Turn id() const { return turn_; }

 private:
  state::PairingRoom& room_;
  const state::PairingRoom::Turn turn_;
};

// Lists `attempt`. A stranger's that finds no room, or a newcomer ranking
// ahead of it, waits for its turn, silent, while its place at the peer port
// lasts and `Timing::commitment` at most (without a place it does not wait):
// refused at once, it would ask again at once at the cost of a handshake.
asio::awaitable<bool> list_in_turn(state::State& state, const std::string& id,
                                   state::PairAttempt& attempt, bool can_wait,
                                   std::optional<state::PairAttempt>& gave_way) {
  std::optional<Turn> turn;
  if (attempt.from) turn.emplace(state.pairing_room, attempt.wasted);
  const auto until = state.pairing_room.now() + state.timing.commitment;
  for (;;) {
    const auto ticket = state.pairing_room.listen();
    bool listed = false;
    std::optional<state::PairingRoom::Clock::time_point> hold_ends;
    gave_way = list(state, id, attempt, turn ? std::optional(turn->id()) : std::nullopt, listed,
                    hold_ends);
    const auto now = state.pairing_room.now();
    if (listed || !can_wait || now >= until) co_return listed;
    co_await runtime::with_timeout(std::min(hold_ends.value_or(until), until) - now,
                                   state.pairing_room.opened(ticket));
  }
}

// An address whose last requests ended unapproved waits before its next is
// listed. Refused at once, a request sent again at once would cost the agent
// a handshake each time: with a place at the peer port it waits its penalty
// out, silent, for `Timing::commitment` at most, and goes on when it ended.
asio::awaitable<void> wait_out_penalty(state::State& state, const std::string& address,
                                       bool has_place) {
  const auto held = state.pairing_room.held_back(address);
  if (held <= state::PairingRoom::Clock::duration::zero()) co_return;
  logging::summed(logging::Level::warn, kTarget, "pairing requests held back", {},
                  {{"requests", 1}}, state.timing.pairing_log,
                  {{"addresses", state.pairing_room.held_back_count()}});
  if (has_place) {
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            std::min(held, state.timing.commitment));
    co_await wait.async_wait(asio::use_awaitable);
    if (held <= state.timing.commitment) co_return;
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(held).count();
  throw Error("pairing requests from this address held back for " + std::to_string(seconds) +
              " s after unapproved ones; ask again later");
}

// Each side commits before it sees the other's nonce and opens only after it holds
// the other's commitment. Returns the peer's nonce.
asio::awaitable<Bytes> exchange_commitments(transport::Connection& connection, bool initiator,
                                            Bytes nonce, state::Handshakes::Place* place) {
  const Bytes& transcript = connection.handshake_hash;
  // Records are named before they are sent: a braced temporary inside a co_await
  // expression is destroyed twice by the compilers we support.
  const Control own_commit = Control::Commit{transport::commitment(transcript, initiator, nonce)};
  co_await connection.control(own_commit);
  Control first = co_await connection.recv_control();
  if (place) place->progressed();
  const auto* commit = std::get_if<Control::Commit>(&first);
  if (!commit || commit->value.size() != kCommitmentSize) throw Error("expected commitment");
  const std::string committed = commit->value;

  const Control own_open = Control::Open{transport::crypto::hex(nonce)};
  co_await connection.control(own_open);
  Control second = co_await connection.recv_control();
  if (place) place->progressed();
  const auto* open = std::get_if<Control::Open>(&second);
  if (!open) throw Error("expected nonce opening");
  Bytes peer_nonce = transport::crypto::decode_hex(open->nonce);
  // Byte for byte: a commitment written in upper case passed the length test but
  // matches no lowercase digest.
  if (peer_nonce.size() != kNonceSize ||
      transport::commitment(transcript, !initiator, peer_nonce) != committed)
    throw Error("invalid nonce commitment");
  co_return peer_nonce;
}

bool coin() {
  thread_local std::mt19937 bits{std::random_device{}()};
  return std::bernoulli_distribution{}(bits);
}

// A wait that was cancelled: Asio reports operation_aborted, and the connection's
// record queue channel_cancelled. The connection's own failures are tavorin::Error.
bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted ||
           error.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

// One registered attempt waiting for both users, then the final checks and the pin.
class Decision {
 public:
  Decision(state::State& state, transport::Connection& connection,
           runtime::Receiver<bool>& decisions, const protocol::Device& peer, std::string attempt,
           std::string key, std::string session, const Start& start)
      : state_(state),
        connection_(connection),
        decisions_(decisions),
        peer_(peer),
        attempt_(std::move(attempt)),
        key_(std::move(key)),
        session_(std::move(session)),
        start_(start) {}

  asio::awaitable<void> run() {
    while (!(local_ && remote_)) co_await next();
    co_await pin();
  }

  // The local user approved it.
  bool approved() const { return local_; }

 private:
  // One wait on both sources. A receive that loses the race takes nothing, but both
  // can deliver in the same wait: both are handled, in random order, before the
  // flags are tested.
  asio::awaitable<void> next() {
    auto got = co_await runtime::race(decisions_.recv(), connection_.recv_control());
    std::optional<std::optional<bool>> decision = std::move(std::get<0>(got.values));
    std::optional<Control> record = std::move(std::get<1>(got.values));
    std::exception_ptr receive_error = got.errors[1];
    if (receive_error && is_cancellation(receive_error)) receive_error = nullptr;
    const bool received = record || receive_error;
    if (coin()) {
      if (decision) co_await on_decision(*decision);
      if (received) co_await on_record(std::move(record), receive_error);
    } else {
      if (received) co_await on_record(std::move(record), receive_error);
      if (decision) co_await on_decision(*decision);
    }
  }

  asio::awaitable<void> on_decision(std::optional<bool> decision) {
    // A closed channel: the attempt was taken away from the users.
    if (!decision || !*decision) throw Error("pairing declined");
    if (!local_) {
      local_ = true;
      const Control approve = Control::Approve{session_};
      co_await connection_.control(approve);
    }
    publish();
  }

  asio::awaitable<void> on_record(std::optional<Control> record, std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    if (const auto* approve = std::get_if<Control::Approve>(&*record)) {
      if (approve->session != session_) throw Error("invalid pairing message");
      remote_ = true;
      publish();
      co_return;
    }
    if (std::holds_alternative<Control::Deny>(*record)) throw Error("pairing declined");
    throw Error("invalid pairing message");
  }

  // The flags as the users see them; the notice goes out even when the attempt is gone.
  void publish() {
    state_.pairings.with_lock([&](auto& map) {
      auto it = map.find(attempt_);
      if (it == map.end()) return;
      it->second.local_confirmed = local_;
      it->second.remote_confirmed = remote_;
    });
    state_.events.send();
  }

  // Under the gate, so a revocation falls before these checks or after the pin.
  // Nothing cancellable follows the pin: once stored, the pairing has succeeded.
  asio::awaitable<void> pin() {
    auto gate = co_await state_.gate(peer_.id)->lock();
    store::AsyncStore db(state_.store);
    const std::optional<protocol::Trust> now = co_await db.trust(peer_.id);
    if (is_revoked_in_run(state_, peer_.id))
      throw Error("device authorization changed during pairing");
    // Revocation raises the epoch, so an equal epoch is the same trust.
    const bool same_trust =
        now.has_value() == start_.trust.has_value() && (!now || now->epoch == start_.trust->epoch);
    if (!same_trust) throw Error("device authorization changed during pairing");
    if (start_.trust && start_.trust->revoked) {
      const bool same_grant = state_.grants.with_lock([&](const auto& map) {
        auto it = map.find(peer_.id);
        return it != map.end() && start_.grant && it->second == *start_.grant &&
               protocol::now_ms() < it->second.expires_at;
      });
      if (!same_grant) throw Error("re-pair authorization changed during pairing");
    }
    co_await db.pin(peer_, key_);
  }

  state::State& state_;
  transport::Connection& connection_;
  runtime::Receiver<bool>& decisions_;
  const protocol::Device& peer_;
  const std::string attempt_;
  const std::string key_;
  const std::string session_;
  const Start& start_;
  bool local_ = false;
  bool remote_ = false;
};

}  // namespace

asio::awaitable<void> pair(std::shared_ptr<state::State> state, transport::Connection& connection,
                           protocol::Device peer, bool initiator,
                           std::optional<std::string> attempt, Asker asker) {
  // The user's own pairing, started here, is the initiator's: it waits behind
  // no stranger's.
  const bool stranger = !initiator;
  state::Handshakes::Place* place = asker.place;
  std::unique_ptr<Seat> seat;
  if (stranger) seat = Seat::take(*state, asker.address);
  if (stranger && !seat) {
    // Refused at once, a request sent again at once would cost the agent a
    // handshake each time: it waits first, silent, while its place lasts (a
    // newcomer takes it once its grace is over).
    if (place) {
      asio::steady_timer wait(co_await asio::this_coro::executor, state->timing.commitment);
      co_await wait.async_wait(asio::use_awaitable);
    }
    throw Error("pairing already pending from this address");
  }
  if (stranger) co_await wait_out_penalty(*state, asker.address, place != nullptr);
  const bool wasted = stranger && state->pairing_room.wasted(asker.address);
  const std::string key = transport::crypto::hex(connection.remote_key);
  const std::string session = transport::crypto::hex(connection.handshake_hash);
  const Start start = co_await check_start(*state, peer, key, attempt);
  check_room(*state, peer.id, stranger, wasted, place != nullptr);
  Bytes nonce = transport::keypair().private_key;

  std::optional<Bytes> exchanged;
  try {
    exchanged = co_await runtime::with_timeout(
        state->timing.commitment, exchange_commitments(connection, initiator, nonce, place),
        "pairing commitment exchange timed out");
  } catch (...) {
    // A wrong opening, silence or a connection gone: wasted all the same.
    if (stranger) state->pairing_room.strike(asker.address);
    throw;
  }
  const Bytes& peer_nonce = *exchanged;

  // Registration. The guard is armed before the insert, so an attempt is never
  // listed without someone to clear it.
  const Bytes& transcript = connection.handshake_hash;
  std::string code = initiator ? transport::security_code(transcript, nonce, peer_nonce)
                               : transport::security_code(transcript, peer_nonce, nonce);
  const std::string id = attempt ? *attempt : protocol::new_uuid();
  auto [decision, decisions] = runtime::make_channel<bool>(2);
  PendingPairing guard(state, id, peer.id, start.grant);
  state::PairAttempt listing{
      protocol::Pairing{id, peer.id, peer.name, std::move(code), false, false, 0},
      std::move(decision)};
  if (stranger) {
    listing.from = asker.address;
    listing.wasted = wasted;
  }
  std::optional<state::PairAttempt> gave_way;
  const bool listed = co_await list_in_turn(*state, id, listing, place != nullptr, gave_way);
  gave_way.reset();
  if (!listed) {
    // Never listed: the grant stays for an attempt that can be.
    guard.disarm();
    throw Error("too many pairing attempts");
  }
  // The pairing list bounds it now: it holds no place at the peer port.
  if (place) place->give_back();
  state->events.send();

  std::exception_ptr failure;
  Decision users(*state, connection, decisions, peer, id, key, session, start);
  try {
    co_await runtime::with_timeout(state->timing.decision, users.run(), "pairing expired");
  } catch (...) {
    failure = std::current_exception();
  }
  clear_pairing(*state, id, peer.id, start.grant);
  guard.disarm();
  if (stranger && (!failure || users.approved()))
    state->pairing_room.forgive(asker.address);
  else if (stranger)
    state->pairing_room.strike(asker.address);
  // No longer listed: its address may ask again, even while a Deny goes out.
  seat.reset();
  if (!failure) co_return;
  // Abandoned with its session: the peer learns it from the closing connection.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled == asio::cancellation_type::none && !is_cancellation(failure)) {
    try {
      const Control deny = Control::Deny{};
      co_await connection.control(deny);
    } catch (...) {
      // The pairing's own error is what the session reports.
    }
  }
  std::rethrow_exception(failure);
}

void clear_pairing(state::State& state, std::string_view attempt, std::string_view device,
                   const std::optional<state::PairGrant>& grant) noexcept {
  state.grants.with_lock([&](auto& map) {
    auto it = map.find(device);
    if (grant && it != map.end() && it->second == *grant) map.erase(it);
  });
  // The decision sender is dropped outside the map lock.
  std::optional<state::PairAttempt> removed = state.pairings.with_lock([&](auto& map) {
    std::optional<state::PairAttempt> out;
    if (auto it = map.find(attempt); it != map.end()) {
      out.emplace(std::move(it->second));
      map.erase(it);
    }
    return out;
  });
  const bool opened = removed.has_value();
  removed.reset();
  if (opened) state.pairing_room.open();
  state.events.send();
}

PendingPairing::PendingPairing(std::shared_ptr<state::State> state, std::string attempt,
                               std::string device, std::optional<state::PairGrant> grant)
    : state_(std::move(state)),
      attempt_(std::move(attempt)),
      device_(std::move(device)),
      grant_(std::move(grant)) {}

PendingPairing::~PendingPairing() {
  if (armed_) clear_pairing(*state_, attempt_, device_, grant_);
}

}  // namespace network
