// Pairing over real loopback connections: two agents pairing each other, and an
// agent against a scripted peer that speaks the pairing records by hand.
#include "agent/network/pairing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "agent/state/fixture.hpp"
#include "agent/state/handshakes.hpp"
#include "network/support.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/race.hpp"
#include "runtime/support.hpp"
#include "store/worker.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using protocol::Control;
using runtime::test::Runtime;
using runtime::test::task;
using tcp = asio::ip::tcp;
using transport::Connection;
using Bytes = std::vector<std::uint8_t>;

constexpr transport::Limits kLimits{2s, 2s};

state::Timing timing(std::chrono::milliseconds decision = 5s,
                     std::chrono::milliseconds commitment = 2s) {
  state::Timing t;
  t.commitment = commitment;
  t.decision = decision;
  return t;
}

// A device with its static key pair.
struct Identity {
  transport::KeyPair keys = transport::keypair();
  protocol::Device device;
  explicit Identity(std::string name)
      : device{transport::device_id(keys.public_key), std::move(name), "linux"} {}
  std::string key() const { return transport::crypto::hex(keys.public_key); }
};

// The local user's decision, as the confirm endpoint gives it: a copy of the
// attempt's sender, offered without waiting; to the device's attempt, or to the
// attempt with that id.
runtime::TrySend decide(state::State& state, const std::string& device_or_attempt, bool approve) {
  auto sender = state.pairings.with_lock([&](auto& map) -> std::optional<runtime::Sender<bool>> {
    for (auto& [id, attempt] : map)
      if (attempt.peer_id == device_or_attempt || id == device_or_attempt) return attempt.decision;
    return std::nullopt;
  });
  if (!sender) return runtime::TrySend::closed;
  return sender->try_send(approve);
}

std::vector<protocol::Pairing> attempts_of(const state::State& state) {
  return state.pairings.with_read([](const auto& map) {
    std::vector<protocol::Pairing> out;
    for (const auto& [id, attempt] : map) out.push_back(attempt.pairing());
    return out;
  });
}

std::optional<state::PairGrant> grant_in(const state::State& state, const std::string& device) {
  return state.grants.with_read([&](const auto& map) -> std::optional<state::PairGrant> {
    auto it = map.find(device);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

// The stores of the scripted-peer tests' agents. An agent goes before the runtime
// its tasks ran on, and a job one of them asked for may still be running then: the
// runtime's end waits for each of these.
std::vector<store::Store>& agent_stores() {
  static std::vector<store::Store> stores;
  return stores;
}

// One agent's shared state over its own store, and a count of its change notices.
struct Agent : Identity {
  TempDir dir{"tavorin-pair"};
  std::shared_ptr<state::State> state;
  runtime::Broadcast::Receiver notices;

  Agent(std::string name, state::Timing t)
      : Identity(std::move(name)),
        state(state_test::make_state(dir, device, keys.private_key, t)),
        notices(state->events.subscribe()) {
    agent_stores().push_back(state->store);
  }

  // Notices since the last call.
  int take_notices() {
    int n = 0;
    while (notices.try_recv().kind == runtime::BroadcastEvent::Kind::notice) ++n;
    return n;
  }
  std::vector<protocol::Pairing> attempts() const { return attempts_of(*state); }
  void grant(const std::string& device, state::PairGrant grant) {
    state->grants.with_lock([&](auto& map) { map.insert_or_assign(device, std::move(grant)); });
  }
  std::optional<state::PairGrant> grant_of(const std::string& device) const {
    return grant_in(*state, device);
  }
  runtime::TrySend decide(const std::string& device_or_attempt, bool approve) {
    return ::decide(*state, device_or_attempt, approve);
  }
  void pin(const Identity& peer, uint64_t epoch, bool revoked) {
    state->store.save_trust({peer.device, peer.key(), epoch, revoked});
  }
};

// Waits on the change notices until `holds` is true of the agent's attempts.
// It holds the state itself: a wait that outlives its test's time limit must not
// read an agent that went with the test.
asio::awaitable<std::vector<protocol::Pairing>> attempts_when(
    Agent& agent, std::function<bool(const std::vector<protocol::Pairing>&)> holds) {
  const std::shared_ptr<state::State> state = agent.state;
  auto notices = state->events.subscribe();
  for (;;) {
    auto attempts = attempts_of(*state);
    if (holds(attempts)) co_return attempts;
    co_await notices.recv();
  }
}

std::function<bool(const std::vector<protocol::Pairing>&)> listed(const std::string& device,
                                                                  std::size_t count = 1) {
  return [device, count](const std::vector<protocol::Pairing>& attempts) {
    std::size_t n = 0;
    for (const auto& a : attempts) n += a.peer_id == device;
    return n >= count;
  };
}

struct Link {
  std::optional<Connection> initiator;
  std::optional<Connection> responder;
};

asio::awaitable<std::optional<Connection>> dial(tcp::endpoint at, Bytes key) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(at, asio::use_awaitable);
  co_return co_await Connection::connect(std::move(s), key, true, true, kLimits);
}

asio::awaitable<std::optional<Connection>> accept(tcp::acceptor& acceptor, Bytes key) {
  co_return co_await Connection::connect(co_await acceptor.async_accept(asio::use_awaitable), key,
                                         false, false, kLimits);
}

// A pairing connection over loopback between the two keys.
asio::awaitable<Link> open_link(Bytes initiator_key, Bytes responder_key) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
  auto [a, b] = co_await (dial(acceptor.local_endpoint(), std::move(initiator_key)) &&
                          accept(acceptor, std::move(responder_key)));
  co_return Link{std::move(a), std::move(b)};
}

// Records built outside co_await expressions: a braced temporary inside one is
// destroyed twice by the compilers we support.
Control approve_of(std::string session) {
  return Control::Approve{std::move(session)};
}
Control ready_of(std::string session) {
  return Control::Ready{std::move(session)};
}
Control commit_of(std::string value) {
  return Control::Commit{std::move(value)};
}
Control open_of(std::string nonce) {
  return Control::Open{std::move(nonce)};
}
Control deny() {
  return Control::Deny{};
}
Control ping() {
  return Control::Ping{};
}

std::string token(const Connection& c) {
  return transport::crypto::hex(c.handshake_hash);
}

// What the session does with a pairing: runs it and, after success, the Ready
// exchange on the same connection, whose first record must be the peer's Ready.
// The connection closes when this returns. "ok" or the error text.
// A responder's request comes from `address`.
asio::awaitable<std::string> session(std::shared_ptr<state::State> state, Connection connection,
                                     protocol::Device peer, bool initiator,
                                     std::optional<std::string> attempt,
                                     std::string address = "127.0.0.1",
                                     state::Handshakes::Place* place = nullptr) {
  try {
    network::Asker asker{std::move(address), place};
    co_await network::pair(state, connection, std::move(peer), initiator, std::move(attempt),
                           std::move(asker));
  } catch (const tavorin::Error& e) {
    co_return e.message();
  } catch (const boost::system::system_error& e) {
    const bool cancelled = e.code() == asio::error::operation_aborted ||
                           e.code() == asio::experimental::error::channel_cancelled;
    co_return cancelled ? "cancelled" : e.what();
  }
  co_await connection.control(ready_of(token(connection)));
  Control next = co_await connection.recv_control();
  const auto* ready = std::get_if<Control::Ready>(&next);
  if (!ready || ready->session != token(connection)) co_return "Ready lost";
  co_return "ok";
}

// The hand-written peer: a nonce of its own and the records it sends or receives.
class RawPeer {
 public:
  RawPeer(Connection connection, bool initiator)
      : c_(std::move(connection)), initiator_(initiator) {}

  std::string commitment() const {
    return transport::commitment(c_.handshake_hash, initiator_, nonce_);
  }
  std::string opening() const { return transport::crypto::hex(nonce_); }
  std::string session() const { return token(c_); }
  const Bytes& nonce() const { return nonce_; }
  bool initiator() const { return initiator_; }
  const Bytes& transcript() const { return c_.handshake_hash; }

  asio::awaitable<void> send(Control control) { co_await c_.control(control); }
  asio::awaitable<void> send_data() {
    protocol::FrameData data;
    data.id.fill(0x11);
    data.last = true;
    data.data.assign(8, 0x22);
    const protocol::Frame frame{std::move(data)};
    co_await c_.send(frame);
  }
  asio::awaitable<Control> next() {
    Control control = co_await c_.recv_control();
    seen_.emplace_back(control.tag());
    co_return control;
  }

  // A correct exchange. The agent commits first, so this side may take the agent's
  // commitment, then `hold`, before committing itself.
  asio::awaitable<void> exchange(std::function<asio::awaitable<void>()> hold = {}) {
    Control commit = co_await next();
    EXPECT_TRUE(std::holds_alternative<Control::Commit>(commit)) << commit.tag();
    if (hold) co_await hold();
    co_await send(commit_of(commitment()));
    co_await send(open_of(opening()));
    Control open = co_await next();
    EXPECT_TRUE(std::holds_alternative<Control::Open>(open)) << open.tag();
  }

  // The peer user's approval once the agent's has arrived, then the Ready that a
  // peer sends after its pin.
  asio::awaitable<void> approve_after_agent() {
    Control approve = co_await next();
    EXPECT_TRUE(std::holds_alternative<Control::Approve>(approve)) << approve.tag();
    co_await send(approve_of(session()));
    co_await send(ready_of(session()));
  }

  // The "type" of every record received, those until the agent closes the
  // connection included.
  asio::awaitable<std::vector<std::string>> drain() {
    for (;;) {
      try {
        protocol::Frame frame = co_await c_.recv();
        const auto* control = std::get_if<Control>(&frame);
        seen_.emplace_back(control ? control->tag() : "data");
      } catch (const std::exception&) {
        co_return seen_;
      }
    }
  }

 private:
  Connection c_;
  bool initiator_;
  std::vector<std::string> seen_;
  Bytes nonce_ = transport::keypair().private_key;
};

std::size_t count(const std::vector<std::string>& tags, const std::string& tag) {
  std::size_t n = 0;
  for (const auto& t : tags) n += t == tag;
  return n;
}

class PairingTest : public ::testing::Test {
 protected:
  ~PairingTest() override {
    runtime_.shutdown();
    for (const auto& store : agent_stores())
      EXPECT_TRUE(store.wait_idle(10s)) << "a store job still running after 10 s";
    agent_stores().clear();
  }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(runtime_.io(), std::move(work), asio::use_future);
  }
  template <typename T>
  static T result(std::future<T>& f) {
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task hung");
    return f.get();
  }

  // The agent's end of a new link and the scripted peer on the other end.
  struct Scripted {
    Connection agent;
    RawPeer peer;
  };
  Scripted link(const Agent& agent, const Identity& peer, bool agent_initiates) {
    Link l = agent_initiates
                 ? runtime_.run(open_link(agent.keys.private_key, peer.keys.private_key))
                 : runtime_.run(open_link(peer.keys.private_key, agent.keys.private_key));
    if (agent_initiates) return {std::move(*l.initiator), RawPeer(std::move(*l.responder), false)};
    return {std::move(*l.responder), RawPeer(std::move(*l.initiator), true)};
  }

  // A stranger from `address` asking to pair with a fresh key; its script
  // denies once `release` is cancelled. With `placed`, it holds a place at a
  // peer port, as an inbound connection does: it may wait for its turn.
  struct Asking {
    std::unique_ptr<Identity> peer;
    std::unique_ptr<state::Handshakes::Place> place;
    std::future<std::string> outcome;
    std::future<std::vector<std::string>> script;
  };
  Asking ask_from(Agent& agent, const std::string& address, runtime::CancellationToken& release,
                  bool placed = false);
  // The user's own pairing of a known device, started here and listed; its
  // script denies once `release` is cancelled.
  Asking own_pairing(Agent& agent, runtime::CancellationToken& release);

  void wait_until(Agent& agent, std::function<bool(const std::vector<protocol::Pairing>&)> holds) {
    runtime_.run(attempts_when(agent, std::move(holds)));
  }

  Runtime runtime_;
  // A peer port of the tests' own, whose places are never taken.
  state::Handshakes port_{state::Handshakes::Limits{}, 1h};
};

// --- The commitment exchange against a scripted peer ---

// What the scripted peer sends instead of a correct Commit and Open.
struct ExchangeCase {
  std::string name;
  std::function<Control(const RawPeer&)> first;
  std::function<std::optional<Control>(const RawPeer&)> second;  // none: sends nothing more
  std::string error;                                             // empty: the attempt appears
};

std::string upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

std::vector<ExchangeCase> exchange_cases() {
  auto commit = [](const RawPeer& p) -> Control { return Control::Commit{p.commitment()}; };
  auto open = [](const RawPeer& p) -> std::optional<Control> { return Control::Open{p.opening()}; };
  return {
      {"open before commit", [](const RawPeer& p) -> Control { return Control::Open{p.opening()}; },
       nullptr, "expected commitment"},
      {"63-character commitment",
       [](const RawPeer& p) -> Control { return Control::Commit{p.commitment().substr(1)}; },
       nullptr, "expected commitment"},
      {"65-character commitment",
       [](const RawPeer& p) -> Control { return Control::Commit{p.commitment() + "0"}; }, nullptr,
       "expected commitment"},
      {"ping for a commitment", [](const RawPeer&) -> Control { return Control::Ping{}; }, nullptr,
       "expected commitment"},
      {"upper-case commitment",
       [](const RawPeer& p) -> Control { return Control::Commit{upper(p.commitment())}; }, open,
       "invalid nonce commitment"},
      {"commit again for an opening", commit,
       [](const RawPeer& p) -> std::optional<Control> { return Control::Commit{p.commitment()}; },
       "expected nonce opening"},
      {"31-byte nonce",
       [](const RawPeer& p) -> Control {
         Bytes short_nonce(p.nonce().begin(), p.nonce().end() - 1);
         return Control::Commit{transport::commitment(p.transcript(), p.initiator(), short_nonce)};
       },
       [](const RawPeer& p) -> std::optional<Control> {
         return Control::Open{p.opening().substr(0, 62)};
       },
       "invalid nonce commitment"},
      {"another nonce than committed", commit,
       [](const RawPeer&) -> std::optional<Control> {
         return Control::Open{transport::crypto::hex(transport::keypair().private_key)};
       },
       "invalid nonce commitment"},
      {"non-hex digit in the nonce", commit,
       [](const RawPeer& p) -> std::optional<Control> {
         return Control::Open{"g" + p.opening().substr(1)};
       },
       "invalid hex character at position 0"},
      {"odd-length nonce", commit,
       [](const RawPeer& p) -> std::optional<Control> {
         return Control::Open{p.opening().substr(1)};
       },
       "odd number of hex digits"},
      {"silent after its commitment", commit, nullptr, "pairing commitment exchange timed out"},
      {"upper-case nonce", commit,
       [](const RawPeer& p) -> std::optional<Control> { return Control::Open{upper(p.opening())}; },
       ""},
  };
}

TEST_F(PairingTest, ExchangeRefusesABadCommitmentOrOpeningWithoutDeny) {
  for (bool agent_initiates : {false, true}) {
    for (const ExchangeCase& c : exchange_cases()) {
      SCOPED_TRACE(c.name + (agent_initiates ? " (agent initiates)" : " (agent responds)"));
      // Only the silent peer waits out the commitment limit; every other case
      // ends on what the peer sent, however slow the machine.
      const bool silent = c.error == "pairing commitment exchange timed out";
      Agent agent("Agent", timing(5s, silent ? 300ms : 5s));
      Identity peer("Peer");
      auto [connection, raw] = link(agent, peer, agent_initiates);
      agent.take_notices();
      auto a = spawn(
          session(agent.state, std::move(connection), peer.device, agent_initiates, std::nullopt));
      auto p = spawn(
          task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
            co_await raw.send(c.first(raw));
            Control theirs = co_await raw.next();
            EXPECT_TRUE(std::holds_alternative<Control::Commit>(theirs)) << theirs.tag();
            if (c.second) {
              if (auto second = c.second(raw)) {
                Control opened = co_await raw.next();
                EXPECT_TRUE(std::holds_alternative<Control::Open>(opened)) << opened.tag();
                co_await raw.send(*second);
              }
            }
            if (c.error.empty()) {
              co_await attempts_when(agent, listed(peer.device.id));
              co_await raw.send(deny());
            }
            co_return co_await raw.drain();
          }));
      const auto tags = result(p);
      if (c.error.empty()) {
        EXPECT_EQ(result(a), "pairing declined");
        EXPECT_EQ(tags, (std::vector<std::string>{"commit", "open", "deny"}));
        EXPECT_EQ(agent.take_notices(), 2) << "registered, cleared";
      } else {
        EXPECT_EQ(result(a), c.error);
        EXPECT_EQ(count(tags, "deny"), 0u);
        EXPECT_EQ(agent.take_notices(), 0) << "nothing was registered";
      }
      EXPECT_TRUE(agent.attempts().empty());
    }
  }
}

// --- The decision phase against a scripted peer ---

struct DecisionCase {
  std::string name;
  // The script after a correct exchange: the local user's decisions through
  // `decide`, the peer's records through the RawPeer.
  std::function<asio::awaitable<void>(RawPeer&, std::function<void(bool)> decide)> script;
  std::string error;
  std::size_t approves;  // Approve records the peer received
  std::size_t denies;    // Deny records the peer received
  int notices;
};

TEST_F(PairingTest, DecisionPhaseTable) {
  const DecisionCase cases[] = {
      {"approve twice, then the peer approves",
       [](RawPeer& raw, std::function<void(bool)> decide) -> asio::awaitable<void> {
         decide(true);
         decide(true);
         co_await raw.approve_after_agent();
       },
       "ok", 1, 0, 5},
      {"approve, then decline before the peer approves",
       [](RawPeer& raw, std::function<void(bool)> decide) -> asio::awaitable<void> {
         decide(true);
         Control approve = co_await raw.next();
         EXPECT_TRUE(std::holds_alternative<Control::Approve>(approve)) << approve.tag();
         decide(false);
       },
       "pairing declined", 1, 1, 3},
      {"peer denies",
       [](RawPeer& raw, std::function<void(bool)>) -> asio::awaitable<void> {
         co_await raw.send(deny());
       },
       "pairing declined", 0, 1, 2},
      {"peer approves another session",
       [](RawPeer& raw, std::function<void(bool)>) -> asio::awaitable<void> {
         co_await raw.send(approve_of(std::string(64, 'a')));
       },
       "invalid pairing message", 0, 1, 2},
      {"peer pings",
       [](RawPeer& raw, std::function<void(bool)>) -> asio::awaitable<void> {
         co_await raw.send(ping());
       },
       "invalid pairing message", 0, 1, 2},
      {"peer sends its Ready early",
       [](RawPeer& raw, std::function<void(bool)>) -> asio::awaitable<void> {
         co_await raw.send(ready_of(raw.session()));
       },
       "invalid pairing message", 0, 1, 2},
      {"peer sends file data",
       [](RawPeer& raw, std::function<void(bool)>) -> asio::awaitable<void> {
         co_await raw.send_data();
       },
       "application data before authorization", 0, 1, 2},
      {"nobody decides",
       [](RawPeer&, std::function<void(bool)>) -> asio::awaitable<void> { co_return; },
       "pairing expired", 0, 1, 2},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent("Agent", timing(c.error == "pairing expired" ? 300ms : 5s));
    Identity peer("Peer");
    auto [connection, raw] = link(agent, peer, false);
    agent.take_notices();
    auto a = spawn(session(agent.state, std::move(connection), peer.device, false, std::nullopt));
    auto p = spawn(
        task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
          co_await raw.exchange();
          co_await attempts_when(agent, listed(peer.device.id));
          auto decide = [&](bool approve) {
            EXPECT_EQ(agent.decide(peer.device.id, approve), runtime::TrySend::sent);
          };
          co_await c.script(raw, decide);
          co_return co_await raw.drain();
        }));
    const auto tags = result(p);
    EXPECT_EQ(result(a), c.error);
    EXPECT_EQ(count(tags, "approve"), c.approves);
    EXPECT_EQ(count(tags, "deny"), c.denies);
    EXPECT_EQ(agent.take_notices(), c.notices);
    EXPECT_TRUE(agent.attempts().empty());
    EXPECT_EQ(agent.state->store.trust(peer.device.id).has_value(), c.error == "ok");
  }
}

// A decision and a record that arrive together are both handled: no run waits for
// the deadline, whichever of the two the wait sees first.
TEST_F(PairingTest, NothingIsLostBetweenADecisionAndARecord) {
  struct Case {
    std::string name;
    bool peer_approves;  // else the peer denies
    std::string outcome;
  };
  for (const Case& c : {Case{"local approval with the peer's Approve", true, "ok"},
                        Case{"local approval with the peer's Deny", false, "pairing declined"}}) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 25; ++run) {
      Agent agent("Agent", timing(5s));
      Identity peer("Peer");
      auto [connection, raw] = link(agent, peer, run % 2 == 0);
      const auto started = std::chrono::steady_clock::now();
      auto a = spawn(
          session(agent.state, std::move(connection), peer.device, run % 2 == 0, std::nullopt));
      auto p = spawn(
          task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
            co_await raw.exchange();
            co_await attempts_when(agent, listed(peer.device.id));
            // Either comes first; a decision after the Deny finds the attempt gone.
            const Control answer = c.peer_approves ? approve_of(raw.session()) : deny();
            runtime::TrySend decided = runtime::TrySend::full;
            if (run % 4 < 2) decided = agent.decide(peer.device.id, true);
            co_await raw.send(answer);
            if (run % 4 >= 2) decided = agent.decide(peer.device.id, true);
            if (c.peer_approves) {
              EXPECT_EQ(decided, runtime::TrySend::sent);
            }
            EXPECT_NE(decided, runtime::TrySend::full);
            if (c.peer_approves) {
              Control approve = co_await raw.next();
              EXPECT_TRUE(std::holds_alternative<Control::Approve>(approve)) << approve.tag();
              co_await raw.send(ready_of(raw.session()));
            }
            co_return co_await raw.drain();
          }));
      result(p);
      ASSERT_EQ(result(a), c.outcome) << "run " << run;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "run " << run;
      EXPECT_TRUE(agent.attempts().empty());
    }
  }
}

// --- Limits ---

// A scripted peer that completes the exchange, waits for its attempt, then for
// `release`, and denies.
asio::awaitable<std::vector<std::string>> wait_then_deny(Agent& agent, const Identity& peer,
                                                         RawPeer raw,
                                                         runtime::CancellationToken release) {
  try {
    co_await raw.exchange();
    co_await attempts_when(agent, listed(peer.device.id));
    co_await release.cancelled();
    co_await raw.send(deny());
  } catch (const tavorin::Error&) {
    // Refused before the exchange: the agent closed the connection.
  }
  co_return co_await raw.drain();
}

PairingTest::Asking PairingTest::ask_from(Agent& agent, const std::string& address,
                                          runtime::CancellationToken& release, bool placed) {
  Asking a{std::make_unique<Identity>("Stranger " + address), nullptr, {}, {}};
  if (placed) {
    port_.arrive(address);
    auto served = port_.serve();
    if (served.admitted.empty()) throw std::runtime_error("no place at the port");
    a.place = std::move(served.admitted.front().second);
  }
  auto [connection, raw] = link(agent, *a.peer, false);
  a.outcome = spawn(session(agent.state, std::move(connection), a.peer->device, false, std::nullopt,
                            address, a.place.get()));
  a.script = spawn(wait_then_deny(agent, *a.peer, std::move(raw), release));
  return a;
}

PairingTest::Asking PairingTest::own_pairing(Agent& agent, runtime::CancellationToken& release) {
  Asking a{std::make_unique<Identity>("Known"), nullptr, {}, {}};
  auto [connection, raw] = link(agent, *a.peer, true);
  a.outcome =
      spawn(session(agent.state, std::move(connection), a.peer->device, true, "own-attempt"));
  a.script = spawn(wait_then_deny(agent, *a.peer, std::move(raw), release));
  wait_until(agent, listed(a.peer->device.id));
  return a;
}

// A pairing request proves nothing: one address has one request under way or
// listed at a time, whatever keys it comes with.
TEST_F(PairingTest, OneRequestPerAddress) {
  // Without a penalty: its address asks again as soon as its attempt is over.
  state::Timing t = timing(5s);
  t.pairing_penalty = 0s;
  Agent agent("Agent", t);
  runtime::CancellationToken release;
  Identity first("First"), second("Second"), elsewhere("Elsewhere"), again("Again");
  auto open = [&](const Identity& peer, const std::string& address) {
    auto [connection, raw] = link(agent, peer, false);
    auto outcome = spawn(
        session(agent.state, std::move(connection), peer.device, false, std::nullopt, address));
    auto script = spawn(wait_then_deny(agent, peer, std::move(raw), release));
    return std::pair(std::move(outcome), std::move(script));
  };
  auto [first_outcome, first_script] = open(first, "127.0.0.2");
  wait_until(agent, listed(first.device.id));
  auto [second_outcome, second_script] = open(second, "127.0.0.2");
  EXPECT_EQ(result(second_outcome), "pairing already pending from this address");
  EXPECT_EQ(result(second_script), std::vector<std::string>{}) << "refused without Deny";
  auto [other_outcome, other_script] = open(elsewhere, "127.0.0.3");
  wait_until(agent, listed(elsewhere.device.id));
  EXPECT_EQ(agent.attempts().size(), 2u);

  release.cancel();
  EXPECT_EQ(result(first_outcome), "pairing declined");
  EXPECT_EQ(result(other_outcome), "pairing declined");
  result(first_script);
  result(other_script);
  // Its attempt over, the address may ask again.
  runtime::CancellationToken later;
  auto [connection, raw] = link(agent, again, false);
  auto again_outcome = spawn(
      session(agent.state, std::move(connection), again.device, false, std::nullopt, "127.0.0.2"));
  auto again_script = spawn(wait_then_deny(agent, again, std::move(raw), later));
  wait_until(agent, listed(again.device.id));
  later.cancel();
  EXPECT_EQ(result(again_outcome), "pairing declined");
  result(again_script);
  EXPECT_TRUE(agent.state->pairing_from.with_lock([](auto& set) { return set.empty(); }));
}

// Strangers fill the list (4 requests): the user's own pairing, started here,
// is listed beside them, and a new address's request takes the place of the
// undecided one listed longest, which ends declined. One the user approved
// here does not give way; when every one is approved, the newcomer is refused.
// (Past their hold at once; the hold has its own test.)
TEST_F(PairingTest, ANewAddressTakesThePlaceOfTheUndecidedOneListedLongestNeverTheUsersOwn) {
  state::Timing t = timing(10s);
  t.pairing_hold = 0s;
  Agent agent("Agent", t);
  runtime::CancellationToken release;
  std::vector<Asking> strangers;
  auto ask = [&](int n) {
    strangers.push_back(ask_from(agent, "127.0.0." + std::to_string(10 + n), release));
  };
  for (int n = 0; n < 4; ++n) {
    ask(n);
    wait_until(agent, listed(strangers.back().peer->device.id));
  }

  Asking own = own_pairing(agent, release);
  EXPECT_EQ(agent.attempts().size(), 5u) << "the user's own is not counted";

  ask(4);
  wait_until(agent, listed(strangers.back().peer->device.id));
  EXPECT_EQ(result(strangers[0].outcome), "pairing declined");
  EXPECT_EQ(agent.attempts().size(), 5u);

  // Approved here: stranger 1 stays, stranger 2 gives way.
  EXPECT_EQ(agent.decide(strangers[1].peer->device.id, true), runtime::TrySend::sent);
  wait_until(agent, [&](const auto& attempts) {
    return std::ranges::any_of(attempts, [](const auto& a) { return a.local_confirmed; });
  });
  ask(5);
  wait_until(agent, listed(strangers.back().peer->device.id));
  EXPECT_EQ(result(strangers[2].outcome), "pairing declined");
  EXPECT_EQ(strangers[1].outcome.wait_for(0s), std::future_status::timeout);

  // Every stranger's approved here: a newcomer is refused before its exchange.
  for (int n : {3, 4, 5}) {
    EXPECT_EQ(agent.decide(strangers[n].peer->device.id, true), runtime::TrySend::sent);
  }
  wait_until(agent, [](const auto& attempts) {
    return std::ranges::count_if(attempts, [](const auto& a) { return a.local_confirmed; }) == 4;
  });
  ask(6);
  EXPECT_EQ(result(strangers[6].outcome), "too many pairing attempts");
  EXPECT_EQ(result(strangers[6].script), std::vector<std::string>{}) << "refused without Deny";
  EXPECT_TRUE(agent.attempts().size() == 5u);

  release.cancel();
  for (int n : {1, 3, 4, 5}) EXPECT_EQ(result(strangers[n].outcome), "pairing declined") << n;
  // Whoever gave way was told so.
  for (int n : {0, 2}) EXPECT_EQ(count(result(strangers[n].script), "deny"), 1u) << n;
  EXPECT_EQ(result(own.outcome), "pairing declined");
  result(own.script);
  EXPECT_TRUE(agent.attempts().empty());
}

// Within their hold, the strangers' requests that fill the list keep their
// places: a newcomer from another address is refused, and the user's own
// pairing is still listed beside them. An address whose request was declined
// waits out a penalty before its next is listed.
TEST_F(PairingTest, ListedRequestsKeepTheirPlacesAndADeclinedAddressIsHeldBack) {
  state::Timing t = timing(10s);
  t.pairing_hold = 10min;
  t.pairing_penalty = 10min;
  Agent agent("Agent", t);
  runtime::CancellationToken release;
  std::vector<Asking> strangers;
  auto ask = [&](const std::string& address) {
    strangers.push_back(ask_from(agent, address, release));
  };
  for (int n = 0; n < 4; ++n) {
    ask("127.0.0." + std::to_string(10 + n));
    wait_until(agent, listed(strangers.back().peer->device.id));
  }
  for (int n = 4; n < 6; ++n) {
    ask("127.0.0." + std::to_string(10 + n));
    EXPECT_EQ(result(strangers.back().outcome), "too many pairing attempts") << n;
  }
  for (int n = 0; n < 4; ++n)
    EXPECT_EQ(strangers[n].outcome.wait_for(0s), std::future_status::timeout) << n;

  Asking own = own_pairing(agent, release);
  EXPECT_EQ(agent.attempts().size(), 5u);

  // The user declines stranger 0: its address's next request is not listed.
  EXPECT_EQ(agent.decide(strangers[0].peer->device.id, false), runtime::TrySend::sent);
  EXPECT_EQ(result(strangers[0].outcome), "pairing declined");
  ask("127.0.0.10");
  EXPECT_EQ(result(strangers.back().outcome),
            "pairing requests from this address held back for 600 s after unapproved ones; ask "
            "again later");
  EXPECT_EQ(result(strangers.back().script), std::vector<std::string>{}) << "refused without Deny";

  release.cancel();
  for (int n = 1; n < 4; ++n) EXPECT_EQ(result(strangers[n].outcome), "pairing declined") << n;
  EXPECT_EQ(result(own.outcome), "pairing declined");
  result(own.script);
}

// A newcomer holding a place at the peer port that finds every listing within
// its hold waits for its turn rather than being refused: when a listing is
// cleared, an address that wasted nothing goes first, though one that wasted a
// request waited longer; the next opening is that one's.
TEST_F(PairingTest, ANewcomerWaitsForAListingClearedAndTheBlamelessGoFirst) {
  // The waiters' limit (the commitment's) is far beyond the test's steps, so that
  // on a busy machine the first waiter is still there for the second opening.
  state::Timing t = timing(60s, 60s);
  t.pairing_hold = 10min;
  t.pairing_penalty = 0s;  // a strike marks the address without holding it back
  Agent agent("Agent", t);
  runtime::CancellationToken release;
  std::vector<Asking> strangers;
  strangers.push_back(ask_from(agent, "127.0.0.20", release));
  wait_until(agent, listed(strangers.back().peer->device.id));
  ASSERT_EQ(agent.decide(strangers.back().peer->device.id, false), runtime::TrySend::sent);
  EXPECT_EQ(result(strangers.back().outcome), "pairing declined");
  for (int n = 0; n < 4; ++n) {
    strangers.push_back(ask_from(agent, "127.0.0." + std::to_string(10 + n), release));
    wait_until(agent, listed(strangers.back().peer->device.id));
  }

  auto& room = agent.state->pairing_room;
  Asking wasting = ask_from(agent, "127.0.0.20", release, true);
  ASSERT_TRUE(network_test::eventually([&] { return room.waiting() == 1; }, 10s));
  Asking blameless = ask_from(agent, "127.0.0.21", release, true);
  ASSERT_TRUE(network_test::eventually([&] { return room.waiting() == 2; }, 10s));
  EXPECT_EQ(agent.attempts().size(), 4u);

  ASSERT_EQ(agent.decide(strangers[1].peer->device.id, false), runtime::TrySend::sent);
  ASSERT_TRUE(network_test::eventually(
      [&] { return listed(blameless.peer->device.id)(agent.attempts()); }));
  EXPECT_FALSE(listed(wasting.peer->device.id)(agent.attempts()));
  EXPECT_EQ(room.waiting(), 1u);
  ASSERT_EQ(agent.decide(strangers[2].peer->device.id, false), runtime::TrySend::sent);
  wait_until(agent, listed(wasting.peer->device.id));
  EXPECT_EQ(room.waiting(), 0u);

  release.cancel();
  for (auto* a : {&strangers[3], &strangers[4], &wasting, &blameless})
    EXPECT_EQ(result(a->outcome), "pairing declined") << a->peer->device.name;
}

// A waiting newcomer is listed once a hold ends, in the place of the request
// listed longest, with no other change to wake it.
TEST_F(PairingTest, ANewcomerWaitsForAHoldToEnd) {
  state::Timing t = timing(20s, 20s);
  t.pairing_hold = 2s;
  Agent agent("Agent", t);
  runtime::CancellationToken release;
  std::vector<Asking> strangers;
  for (int n = 0; n < 4; ++n) {
    strangers.push_back(ask_from(agent, "127.0.0." + std::to_string(10 + n), release));
    wait_until(agent, listed(strangers.back().peer->device.id));
  }
  Asking newcomer = ask_from(agent, "127.0.0.20", release, true);
  ASSERT_TRUE(network_test::eventually(
      [&] { return listed(newcomer.peer->device.id)(agent.attempts()); }, 10s));
  EXPECT_EQ(result(strangers[0].outcome), "pairing declined") << "gave way";
  for (int n = 1; n < 4; ++n)
    EXPECT_EQ(strangers[n].outcome.wait_for(0s), std::future_status::timeout) << n;

  release.cancel();
  for (int n = 1; n < 4; ++n) EXPECT_EQ(result(strangers[n].outcome), "pairing declined") << n;
  EXPECT_EQ(result(newcomer.outcome), "pairing declined");
}

TEST_F(PairingTest, SecondPairingOfAWaitingDeviceIsRefusedAndKeepsTheGrant) {
  Agent agent("Agent", timing(5s));
  Identity peer("Peer");
  const state::PairGrant grant{protocol::new_uuid(), protocol::now_ms() + 60'000};
  agent.grant(peer.device.id, grant);
  runtime::CancellationToken release;

  auto [first_connection, first_raw] = link(agent, peer, false);
  auto first =
      spawn(session(agent.state, std::move(first_connection), peer.device, false, std::nullopt));
  auto first_script = spawn(wait_then_deny(agent, peer, std::move(first_raw), release));
  wait_until(agent, listed(peer.device.id));

  auto [second_connection, second_raw] = link(agent, peer, false);
  auto second = spawn(session(agent.state, std::move(second_connection), peer.device, false,
                              std::nullopt, "127.0.0.2"));
  auto second_script = spawn(wait_then_deny(agent, peer, std::move(second_raw), release));
  EXPECT_EQ(result(second), "pairing already pending");
  EXPECT_EQ(result(second_script), std::vector<std::string>{});
  EXPECT_EQ(agent.grant_of(peer.device.id), grant);

  // The pairing that registered consumes the grant, though it fails.
  release.cancel();
  EXPECT_EQ(result(first), "pairing declined");
  result(first_script);
  EXPECT_FALSE(agent.grant_of(peer.device.id));
}

// --- Trust and grants ---

struct TrustAfter {
  bool present;
  uint64_t epoch;
  bool revoked;
};

struct TrustCase {
  std::string name;
  bool agent_initiates;  // with the attempt id "attempt-1" handed down
  std::function<void(Agent&, const Identity&)> before;
  // Once the attempt is listed, before anybody decides.
  std::function<asio::awaitable<void>(Agent&, const Identity&)> during;
  bool approve;  // both users approve after `during`
  std::string outcome;
  TrustAfter after;
  std::optional<state::PairGrant> grant_after;
};

const state::PairGrant kLiveGrant{"attempt-1", std::numeric_limits<int64_t>::max()};

std::vector<TrustCase> trust_cases() {
  auto nothing = [](Agent&, const Identity&) {};
  auto revoked_at = [](uint64_t epoch) {
    return [epoch](Agent& a, const Identity& p) { a.pin(p, epoch, true); };
  };
  auto revoked_with = [](state::PairGrant g) {
    return [g](Agent& a, const Identity& p) {
      a.pin(p, 2, true);
      a.grant(p.device.id, g);
    };
  };
  const std::string refused = "device is revoked; explicitly initiate pairing locally first";
  const std::string changed = "device authorization changed during pairing";
  return {
      {"revoked trust, no grant",
       false,
       revoked_at(2),
       nullptr,
       false,
       refused,
       {true, 2, true},
       std::nullopt},
      {"revoked trust, expired grant",
       false,
       revoked_with({"attempt-1", 1}),
       nullptr,
       false,
       refused,
       {true, 2, true},
       state::PairGrant{"attempt-1", 1}},
      {"revoked trust, grant for another attempt",
       true,
       revoked_with({"attempt-2", kLiveGrant.expires_at}),
       nullptr,
       false,
       refused,
       {true, 2, true},
       state::PairGrant{"attempt-2", kLiveGrant.expires_at}},
      {"revoked trust, valid grant, responder",
       false,
       revoked_with({"attempt-9", kLiveGrant.expires_at}),
       nullptr,
       true,
       "ok",
       {true, 3, false},
       std::nullopt},
      {"revoked trust, valid grant, initiator",
       true,
       revoked_with(kLiveGrant),
       nullptr,
       true,
       "ok",
       {true, 3, false},
       std::nullopt},
      {"revoked in this run",
       false,
       [](Agent& a, const Identity& p) {
         a.state->revoked.with_lock([&](auto& set) { set.insert(p.device.id); });
       },
       nullptr,
       false,
       "device was revoked",
       {false, 0, false},
       std::nullopt},
      {"pinned with another key",
       false,
       [](Agent& a, const Identity& p) {
         a.state->store.save_trust({p.device, std::string(64, 'e'), 1, false});
       },
       nullptr,
       false,
       "pinned identity changed",
       {true, 1, false},
       std::nullopt},
      {"paired with the same key",
       false,
       [](Agent& a, const Identity& p) { a.pin(p, 4, false); },
       nullptr,
       true,
       "ok",
       {true, 5, false},
       std::nullopt},
      {"revoked during the decision",
       false,
       [](Agent& a, const Identity& p) { a.pin(p, 1, false); },
       [](Agent& a, const Identity& p) -> asio::awaitable<void> {
         co_await a.state->revoke(p.device.id);
       },
       false,
       "pairing declined",
       {true, 2, true},
       std::nullopt},
      {"revoked during the decision, never paired",
       false,
       nothing,
       [](Agent& a, const Identity& p) -> asio::awaitable<void> {
         try {
           co_await a.state->revoke(p.device.id);
           ADD_FAILURE() << "revoke of an unpaired device succeeded";
         } catch (const tavorin::Error& e) {
           EXPECT_EQ(e.message(), "device is not paired");
         }
       },
       true,
       changed,
       {false, 0, false},
       std::nullopt},
      {"grant replaced during the decision",
       false,
       revoked_with(kLiveGrant),
       [](Agent& a, const Identity& p) -> asio::awaitable<void> {
         a.grant(p.device.id, {"attempt-3", kLiveGrant.expires_at});
         co_return;
       },
       true,
       "re-pair authorization changed during pairing",
       {true, 2, true},
       state::PairGrant{"attempt-3", kLiveGrant.expires_at}},
      {"grant withdrawn during the decision",
       false,
       revoked_with(kLiveGrant),
       [](Agent& a, const Identity& p) -> asio::awaitable<void> {
         a.state->grants.with_lock([&](auto& map) { map.erase(p.device.id); });
         co_return;
       },
       true,
       "re-pair authorization changed during pairing",
       {true, 2, true},
       std::nullopt},
  };
}

TEST_F(PairingTest, TrustAndGrantsTable) {
  for (const TrustCase& c : trust_cases()) {
    SCOPED_TRACE(c.name);
    Agent agent("Agent", timing(5s));
    Identity peer("Peer");
    c.before(agent, peer);
    auto [connection, raw] = link(agent, peer, c.agent_initiates);
    const auto attempt = c.agent_initiates ? std::optional<std::string>("attempt-1") : std::nullopt;
    auto a =
        spawn(session(agent.state, std::move(connection), peer.device, c.agent_initiates, attempt));
    auto p = spawn(
        task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
          bool refused = false;
          try {
            co_await raw.exchange();
          } catch (const tavorin::Error&) {
            refused = true;  // at the start: the agent closed the link
          }
          if (refused) co_return co_await raw.drain();
          co_await attempts_when(agent, listed(peer.device.id));
          if (c.during) co_await c.during(agent, peer);
          if (c.approve) {
            EXPECT_EQ(agent.decide(peer.device.id, true), runtime::TrySend::sent);
            co_await raw.approve_after_agent();
          }
          co_return co_await raw.drain();
        }));
    const auto tags = result(p);
    EXPECT_EQ(result(a), c.outcome);
    const bool registered = count(tags, "commit") > 0 && c.outcome != "device was revoked";
    EXPECT_EQ(count(tags, "deny"), registered && c.outcome != "ok" ? 1u : 0u);
    const auto trust = agent.state->store.trust(peer.device.id);
    ASSERT_EQ(trust.has_value(), c.after.present);
    if (trust) {
      EXPECT_EQ(trust->epoch, c.after.epoch);
      EXPECT_EQ(trust->revoked, c.after.revoked);
      if (c.outcome == "ok") {
        EXPECT_EQ(trust->key, peer.key());
      }
    }
    EXPECT_EQ(agent.grant_of(peer.device.id), c.grant_after);
    EXPECT_TRUE(agent.attempts().empty());
  }
}

// Two pairings of one device that both passed the pending test before either
// registered: both are listed, the first to pin wins and the second is refused.
TEST_F(PairingTest, TwoListedPairingsOfOneDevicePinOnce) {
  // Limits far beyond the test's own steps: on a busy machine one script waits for
  // the other's commitment longer than the usual 2 s, which is no part of what
  // this test shows.
  Agent agent("Agent", timing(20s, 20s));
  Identity peer("Peer");
  // Each script holds its commitment until both pairings have sent theirs, that
  // is, until both have passed the start checks.
  runtime::CancellationToken both;
  std::atomic<int> committed = 0;
  auto hold = [&]() -> asio::awaitable<void> {
    if (++committed == 2) both.cancel();
    co_await both.cancelled();
  };
  std::vector<std::future<std::string>> sessions;
  std::vector<std::future<std::vector<std::string>>> scripts;
  for (int i = 0; i < 2; ++i) {
    auto [connection, raw] = link(agent, peer, false);
    sessions.push_back(spawn(session(agent.state, std::move(connection), peer.device, false,
                                     std::nullopt, "127.0.0." + std::to_string(2 + i))));
    scripts.push_back(spawn(
        task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
          co_await raw.exchange(hold);
          // The one whose attempt the user approves first pins; the other fails.
          co_await raw.approve_after_agent();
          co_return co_await raw.drain();
        })));
  }
  const auto attempts = runtime_.run(attempts_when(agent, listed(peer.device.id, 2)));
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(agent.decide(attempts[0].id, true), runtime::TrySend::sent);
  wait_until(agent, [](const auto& left) { return left.size() == 1; });
  const auto first_trust = agent.state->store.trust(peer.device.id);
  ASSERT_TRUE(first_trust);
  EXPECT_EQ(first_trust->epoch, 1u);
  EXPECT_EQ(agent.decide(attempts[1].id, true), runtime::TrySend::sent);

  std::vector<std::string> outcomes = {result(sessions[0]), result(sessions[1])};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"device authorization changed during pairing", "ok"}));
  EXPECT_EQ(agent.state->store.trust(peer.device.id), first_trust);
  for (auto& script : scripts) result(script);
}

// --- Deadline and abandonment ---

TEST_F(PairingTest, DeadlineCoversTheWaitForTheGate) {
  Agent agent("Agent", timing(600ms));
  Identity peer("Peer");
  auto [connection, raw] = link(agent, peer, false);
  auto a = spawn(session(agent.state, std::move(connection), peer.device, false, std::nullopt));
  auto p =
      spawn(task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
        co_await raw.exchange();
        co_await attempts_when(agent, listed(peer.device.id));
        // Another task holds the device's gate while both users approve.
        auto gate = co_await agent.state->gate(peer.device.id)->lock();
        EXPECT_EQ(agent.decide(peer.device.id, true), runtime::TrySend::sent);
        co_await raw.approve_after_agent();
        co_await attempts_when(agent, [](const auto& left) { return left.empty(); });
        gate.unlock();
        co_return co_await raw.drain();
      }));
  EXPECT_EQ(count(result(p), "deny"), 1u);
  EXPECT_EQ(result(a), "pairing expired");
  EXPECT_FALSE(agent.state->store.trust(peer.device.id));
}

// Holds the store's one worker thread until `release`, then runs `then` there.
class HoldWorker final : public store::Job {
 public:
  HoldWorker(std::shared_future<void> release, std::function<void()> then = {})
      : release_(std::move(release)), then_(std::move(then)) {}
  void run(store::Session&) noexcept override {
    release_.wait();
    if (then_) then_();
  }
  void expire() noexcept override {}

 private:
  std::shared_future<void> release_;
  std::function<void()> then_;
};

// The deadline passes while the pin waits for the database: the pin completes and
// counts. Reporting "pairing expired" then would leave the peer pinned here while
// telling both users the pairing failed.
TEST_F(PairingTest, PinInFlightAtTheDeadlineIsASuccess) {
  Agent agent("Agent", timing(1s));
  Identity peer("Peer");
  auto [connection, raw] = link(agent, peer, false);
  auto a = spawn(session(agent.state, std::move(connection), peer.device, false, std::nullopt));
  std::promise<void> first, second;
  auto p =
      spawn(task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
        co_await raw.exchange();
        const auto listed_at = co_await attempts_when(agent, listed(peer.device.id));
        const int64_t expires_at = listed_at.at(0).expires_at;
        auto gate = co_await agent.state->gate(peer.device.id)->lock();
        EXPECT_EQ(agent.decide(peer.device.id, true), runtime::TrySend::sent);
        co_await raw.approve_after_agent();
        co_await attempts_when(agent, [](const auto& attempts) {
          return attempts.size() == 1 && attempts[0].local_confirmed &&
                 attempts[0].remote_confirmed;
        });
        // The worker is held while the final checks queue their trust read behind
        // it; once released it holds again, so the pin that follows the read
        // waits behind the second hold until the deadline has passed.
        auto store = agent.state->store;
        store.submit(std::make_unique<HoldWorker>(first.get_future().share(), [&, store] {
          store.submit(std::make_unique<HoldWorker>(second.get_future().share()));
        }));
        gate.unlock();
        co_await runtime::test::sleep_for(200ms);
        first.set_value();
        while (protocol::now_ms() <= expires_at + 100) co_await runtime::test::sleep_for(50ms);
        second.set_value();
        co_return co_await raw.drain();
      }));
  const auto tags = result(p);
  EXPECT_EQ(result(a), "ok");
  EXPECT_EQ(count(tags, "deny"), 0u);
  const auto trust = agent.state->store.trust(peer.device.id);
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->epoch, 1u);
  EXPECT_TRUE(agent.attempts().empty());
}

// The session that runs the pairing is stopped (the agent shuts down): the attempt
// and the grant are cleared, and the peer learns it only from the closed link.
TEST_F(PairingTest, AbandonedPairingIsClearedWithoutDeny) {
  for (bool agent_initiates : {true, false}) {
    SCOPED_TRACE(agent_initiates ? "initiator" : "responder");
    Agent agent("Agent", timing(5s));
    Identity peer("Peer");
    agent.grant(peer.device.id, kLiveGrant);
    auto [connection, raw] = link(agent, peer, agent_initiates);
    agent.take_notices();
    runtime::CancellationToken stop;
    auto a = spawn(
        task([&, connection = std::move(connection)]() mutable -> asio::awaitable<std::string> {
          std::optional<std::string> attempt;
          if (agent_initiates) attempt = "attempt-1";
          auto pairing =
              session(agent.state, std::move(connection), peer.device, agent_initiates, attempt);
          auto race = co_await runtime::race(std::move(pairing), stop.cancelled());
          co_return std::get<0>(race.values).value_or("no outcome");
        }));
    auto p = spawn(
        task([&, raw = std::move(raw)]() mutable -> asio::awaitable<std::vector<std::string>> {
          co_await raw.exchange();
          co_await attempts_when(agent, listed(peer.device.id));
          stop.cancel();
          co_return co_await raw.drain();
        }));
    EXPECT_EQ(result(p), (std::vector<std::string>{"commit", "open"})) << "no Deny";
    EXPECT_EQ(result(a), "cancelled");
    EXPECT_TRUE(agent.attempts().empty());
    EXPECT_FALSE(agent.grant_of(peer.device.id));
    EXPECT_EQ(agent.take_notices(), 2) << "registered, cleared";
    EXPECT_TRUE(agent.state->pairing_from.with_lock([](auto& set) { return set.empty(); }));
  }
}

// The guard of a registered attempt, dropped with the task that held it.
TEST_F(PairingTest, GuardClearsOnlyWhileArmedAndKeepsANewerGrant) {
  struct Case {
    std::string name;
    bool disarm;
    std::optional<state::PairGrant> copy;  // the grant seen at the start
    bool grant_left;
  };
  const state::PairGrant grant{"attempt-1", 1000};
  const Case cases[] = {
      {"armed, grant unchanged", false, grant, false},
      {"armed, grant replaced since", false, state::PairGrant{"attempt-1", 999}, true},
      {"armed, no grant at the start", false, std::nullopt, true},
      {"disarmed", true, grant, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent("Agent", timing());
    agent.grant("peer", grant);
    auto [decision, decisions] = runtime::make_channel<bool>(2);
    agent.state->pairings.with_lock([&](auto& map) {
      map.insert_or_assign("attempt-1", state::PairAttempt{{"attempt-1", "peer", "Peer",
                                                            "01234 56789", false, false, 1},
                                                           std::move(decision)});
    });
    agent.take_notices();
    {
      network::PendingPairing guard(agent.state, "attempt-1", "peer", c.copy);
      if (c.disarm) guard.disarm();
    }
    EXPECT_EQ(agent.grant_of("peer").has_value(), c.grant_left);
    EXPECT_EQ(agent.attempts().empty(), !c.disarm);
    EXPECT_EQ(decisions.is_closed(), !c.disarm) << "the decision sender goes with the attempt";
    EXPECT_EQ(agent.take_notices(), c.disarm ? 0 : 1);
  }
}

// --- Two agents pairing through the dial ---

namespace nt = network_test;

// What the pairing endpoint does before it dials: under the device's gate, a
// grant for a fresh attempt id, and the id out of this run's revocations.
std::string grant_pairing(nt::Agent& agent, const std::string& device) {
  return agent.run(task([&]() -> asio::awaitable<std::string> {
    auto gate = co_await agent.state().gate(device)->lock();
    std::string attempt = protocol::new_uuid();
    const state::PairGrant grant{attempt, protocol::now_ms() + 60'000};
    agent.state().grants.with_lock([&](auto& map) { map.insert_or_assign(device, grant); });
    agent.state().revoked.with_lock([&](auto& set) { set.erase(device); });
    co_return attempt;
  }));
}

bool has_attempt(nt::Agent& agent, const std::function<bool(const protocol::Pairing&)>& holds) {
  const auto attempts = attempts_of(agent.state());
  return attempts.size() == 1 && holds(attempts[0]);
}

void pin_revoked(nt::Agent& agent, const nt::Agent& peer, uint64_t epoch) {
  agent.store().save_trust({peer.device(), peer.key_hex(), epoch, true});
}

TEST(PairingDial, TwoAgentsShowOneCodeApproveAndGoOnToReady) {
  struct Case {
    std::string name;
    bool revoked_with_grants;  // each side re-pairs a device it had revoked
  };
  for (const Case& c : {Case{"first pairing", false}, Case{"re-pairing, both revoked", true}}) {
    SCOPED_TRACE(c.name);
    nt::Agent alice("alice"), bob("bob");
    alice.observe(bob.device(), {"127.0.0.1"}, bob.port());
    if (c.revoked_with_grants) {
      pin_revoked(alice, bob, 3);
      pin_revoked(bob, alice, 5);
      // The responder's user allowed it too; a responder gets no attempt id.
      bob.state().grants.with_lock([&](auto& map) {
        map.insert_or_assign(alice.id(),
                             state::PairGrant{"bob-attempt", protocol::now_ms() + 60'000});
      });
    }
    const std::size_t alice_before = alice.notices(), bob_before = bob.notices();

    const std::string attempt = grant_pairing(alice, bob.id());
    alice.dial_detached(bob.id(), true, attempt);
    ASSERT_TRUE(
        nt::eventually([&] { return has_attempt(alice, [](const auto&) { return true; }); }));
    ASSERT_TRUE(nt::eventually([&] { return has_attempt(bob, [](const auto&) { return true; }); }));
    const protocol::Pairing at_alice = attempts_of(alice.state()).at(0);
    const protocol::Pairing at_bob = attempts_of(bob.state()).at(0);
    EXPECT_EQ(at_alice.id, attempt);
    EXPECT_TRUE(protocol::uuid_from_text(at_bob.id).has_value()) << at_bob.id;
    EXPECT_EQ(at_bob.id[14], '4') << "a version 4 UUID";
    EXPECT_EQ(at_alice.code, at_bob.code);
    ASSERT_EQ(at_alice.code.size(), 11u);
    EXPECT_EQ(at_alice.code[5], ' ');
    for (char ch : at_alice.code.substr(0, 5) + at_alice.code.substr(6))
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << at_alice.code;
    EXPECT_EQ(at_alice.peer_name, "bob");
    EXPECT_EQ(at_bob.peer_name, "alice");

    // What each side holds: a handshake permit or place (the dialler's from its
    // own dial budget, the listener's among the inbound places), the seat of
    // the address a stranger's request came from, a session permit. The
    // listed request holds no place at the listener: the pairing list bounds it.
    struct Permits {
      std::size_t handshake, seats, session;
      bool operator==(const Permits&) const = default;
    };
    auto taken = [](nt::Agent& agent) {
      const auto& s = agent.state();
      return Permits{
          2 * state::kHandshakeSlots - s.handshakes.available() - s.dial_slots.available(),
          s.pairing_from.with_read([](const auto& set) { return set.size(); }),
          state::kSessionSlots - s.session_slots.available()};
    };
    EXPECT_TRUE(taken(alice) == (Permits{1, 0, 0}));
    EXPECT_TRUE(taken(bob) == (Permits{0, 1, 0}));

    // Alice approves; Bob's screen shows it before Bob decides.
    EXPECT_EQ(decide(alice.state(), bob.id(), true), runtime::TrySend::sent);
    EXPECT_TRUE(nt::eventually([&] {
      return has_attempt(bob,
                         [](const auto& a) { return a.remote_confirmed && !a.local_confirmed; });
    }));
    EXPECT_TRUE(taken(alice) == (Permits{1, 0, 0}));
    EXPECT_TRUE(taken(bob) == (Permits{0, 1, 0}));
    EXPECT_EQ(decide(bob.state(), alice.id(), true), runtime::TrySend::sent);

    // The same connection goes on to Ready: both register its one token.
    ASSERT_TRUE(nt::eventually([&] {
      return alice.active_token(bob.id()).has_value() && bob.active_token(alice.id()).has_value();
    }));
    // At Ready only the session permit is still held.
    EXPECT_TRUE(nt::eventually([&] {
      return taken(alice) == (Permits{0, 0, 1}) && taken(bob) == (Permits{0, 0, 1});
    }));
    EXPECT_EQ(alice.active_token(bob.id()), bob.active_token(alice.id()));
    const uint64_t alice_epoch = c.revoked_with_grants ? 4 : 1;
    const uint64_t bob_epoch = c.revoked_with_grants ? 6 : 1;
    EXPECT_EQ(alice.store().trust(bob.id()),
              (protocol::Trust{bob.device(), bob.key_hex(), alice_epoch, false}));
    EXPECT_EQ(bob.store().trust(alice.id()),
              (protocol::Trust{alice.device(), alice.key_hex(), bob_epoch, false}));
    EXPECT_TRUE(attempts_of(alice.state()).empty());
    EXPECT_TRUE(attempts_of(bob.state()).empty());
    EXPECT_FALSE(grant_in(alice.state(), bob.id()));
    EXPECT_FALSE(grant_in(bob.state(), alice.id()));
    // Registered, own approval, the peer's Approve, cleared; then the session's own.
    EXPECT_GE(alice.notices() - alice_before, 5u);
    EXPECT_GE(bob.notices() - bob_before, 5u);
    EXPECT_FALSE(alice.dial_result()) << "the session still runs";
  }
}

// A listed request holds no place at the listener's caps: connections from
// the pairing's own address and from four others, each as far on as the
// pairing's (its Noise handshake done), take every place, and the connection
// the users are deciding about goes on to Ready.
TEST(PairingDial, AConnectionInADecisionHoldsNoPlaceAtTheCaps) {
  nt::Agent alice("alice");
  nt::Agent::Options options("bob");
  // The flood waits before its Hello for as long as it likes; its places give
  // way as soon as they are wanted.
  options.timing.hello = 10s;
  options.timing.handshake_grace = 0ms;
  nt::Agent bob(options);
  alice.observe(bob.device(), {"127.0.0.1"}, bob.port());
  alice.dial_detached(bob.id(), true, grant_pairing(alice, bob.id()));
  ASSERT_TRUE(nt::eventually([&] { return has_attempt(bob, [](const auto&) { return true; }); }));
  EXPECT_TRUE(nt::eventually([&] { return bob.state().handshakes.size() == 0; }));
  std::vector<std::unique_ptr<nt::RawPeer>> flood;
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 4; ++i) {
      flood.push_back(std::make_unique<nt::RawPeer>());
      EXPECT_EQ(flood.back()->dial(bob.port(), false, source), std::nullopt);
    }
  }
  EXPECT_EQ(bob.state().handshakes.available(), 0u);
  EXPECT_TRUE(has_attempt(bob, [](const auto&) { return true; }));
  EXPECT_EQ(decide(alice.state(), bob.id(), true), runtime::TrySend::sent);
  EXPECT_EQ(decide(bob.state(), alice.id(), true), runtime::TrySend::sent);
  EXPECT_TRUE(nt::eventually([&] {
    return alice.active_token(bob.id()).has_value() && bob.active_token(alice.id()).has_value();
  }));
}

TEST(PairingDial, ResponderWithoutItsOwnGrantRefusesARevokedDevice) {
  nt::Agent alice("alice"), bob("bob");
  alice.observe(bob.device(), {"127.0.0.1"}, bob.port());
  pin_revoked(bob, alice, 2);
  const std::string attempt = grant_pairing(alice, bob.id());
  alice.dial_detached(bob.id(), true, attempt);
  ASSERT_TRUE(nt::eventually([&] { return alice.dial_result().has_value(); }));
  // Refused before any commitment: the initiator only sees the link close.
  const std::string error = *alice.dial_result();
  EXPECT_TRUE(error == "End of file" || error.starts_with("Connection reset by peer")) << error;
  EXPECT_TRUE(attempts_of(alice.state()).empty());
  EXPECT_TRUE(attempts_of(bob.state()).empty());
  EXPECT_TRUE(grant_in(alice.state(), bob.id())) << "an attempt never registered keeps its grant";
  EXPECT_EQ(bob.store().trust(alice.id())->epoch, 2u);
}

// The user's dial is stopped (the agent shuts down) while its attempt waits: the
// attempt and the grant are cleared, and the peer sees the link close, no Deny.
TEST(PairingDial, StoppedDialClearsItsAttemptWithoutDeny) {
  nt::Agent alice("alice");
  nt::RawPeer raw;
  alice.observe(raw.device(), {"127.0.0.1"}, raw.listen());
  const std::string attempt = grant_pairing(alice, raw.id());
  alice.dial_detached(raw.id(), true, attempt);
  ASSERT_TRUE(raw.accept());
  const auto hello = raw.receive_control();
  ASSERT_TRUE(hello && std::holds_alternative<Control::Hello>(*hello));
  raw.hello();
  const auto commit = raw.receive_control();
  ASSERT_TRUE(commit && std::holds_alternative<Control::Commit>(*commit));
  const Bytes transcript = transport::crypto::decode_hex(raw.token());
  const Bytes nonce = transport::keypair().private_key;
  raw.send(Control{Control::Commit{transport::commitment(transcript, false, nonce)}});
  const auto open = raw.receive_control();
  ASSERT_TRUE(open && std::holds_alternative<Control::Open>(*open));
  raw.send(Control{Control::Open{transport::crypto::hex(nonce)}});
  ASSERT_TRUE(nt::eventually([&] { return has_attempt(alice, [](const auto&) { return true; }); }));
  const std::size_t before = alice.notices();

  alice.stop();
  EXPECT_TRUE(raw.closes()) << "no Deny";
  EXPECT_TRUE(attempts_of(alice.state()).empty());
  EXPECT_FALSE(grant_in(alice.state(), raw.id()));
  EXPECT_EQ(alice.notices() - before, 1u) << "the clean-up's notice";
  EXPECT_FALSE(alice.store().trust(raw.id()));
}

}  // namespace
