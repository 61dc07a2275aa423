#include "agent/network/session.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/files/primitives.hpp"
#include "agent/state/timing.hpp"
#include "files/support.hpp"
#include "network/support.hpp"

namespace network_test {
namespace {

namespace fs = std::filesystem;
using protocol::Control;
using protocol::Frame;
using ::testing::StartsWith;

// The agent dials `raw`, which takes the connection and has finished the handshake.
void dial_raw(Agent& agent, RawPeer& raw) {
  const uint16_t port = raw.listen();
  agent.observe(raw.id(), {"127.0.0.1"}, port);
  agent.dial_detached(raw.id());
  ASSERT_TRUE(raw.accept());
}

std::string dial_outcome(Agent& agent, Millis limit = 5s) {
  if (!eventually([&] { return agent.dial_result().has_value(); }, limit)) return "<still running>";
  return *agent.dial_result();
}

bool is_hello(const std::optional<Control>& c) {
  return c && std::holds_alternative<Control::Hello>(*c);
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Session, PairedAgentsRegisterOneTokenAndNotifyOnce) {
  Agent a("alpha");
  Agent b("bravo");
  pair_directly(a, b);
  // The dialler knows B only by its address; the session fills in the rest.
  a.observe(b.id(), {"127.0.0.1"}, b.port());
  const auto a_before = a.notices();
  const auto b_before = b.notices();

  a.dial_detached(b.id());
  ASSERT_TRUE(eventually([&] { return a.active_token(b.id()) && b.active_token(a.id()); }));
  EXPECT_EQ(a.active_token(b.id()), b.active_token(a.id()));
  EXPECT_TRUE(
      eventually([&] { return a.notices() == a_before + 1 && b.notices() == b_before + 1; }));

  const auto seen = a.observation(b.id());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device, b.device());
  EXPECT_EQ(seen->addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(seen->port, b.port());
  EXPECT_FALSE(b.observation(a.id())) << "the accepting side creates no observation";
}

// What the peer sends first after the agent's Hello, and how the agent answers.
TEST(Session, ChecksThePeersHello) {
  Agent agent;
  const std::string accented80 = repeat("\xc3\xa9", 80);
  const std::string trims_to_79 = " " + repeat("\xc3\xa9", 79) + " ";
  struct Row {
    const char* what;
    std::function<std::optional<Frame>(const RawPeer&)> first;  // nothing: silence
    const char* error;                                          // nullptr: accepted
  };
  auto hello_with = [](std::function<void(protocol::Device&)> change) {
    return [change](const RawPeer& raw) -> std::optional<Frame> {
      protocol::Device d = raw.device();
      change(d);
      return Frame{Control{Control::Hello{d}}};
    };
  };
  const std::string foreign = transport::device_id(transport::keypair().public_key);
  const Row table[] = {
      {"plain", hello_with([](auto&) {}), nullptr},
      {"name of spaces", hello_with([](auto& d) { d.name = "   "; }), "invalid device metadata"},
      {"empty name", hello_with([](auto& d) { d.name = ""; }), "invalid device metadata"},
      {"80 two-byte scalars", hello_with([&](auto& d) { d.name = accented80; }), nullptr},
      {"81 scalars that trim to 79", hello_with([&](auto& d) { d.name = trims_to_79; }),
       "invalid device metadata"},
      {"platform of 32 bytes", hello_with([](auto& d) { d.platform = std::string(32, 'p'); }),
       nullptr},
      {"platform of 33 bytes", hello_with([](auto& d) { d.platform = std::string(33, 'p'); }),
       "invalid device metadata"},
      {"empty platform", hello_with([](auto& d) { d.platform = ""; }), nullptr},
      {"another device's id", hello_with([&](auto& d) { d.id = foreign; }),
       "invalid device metadata"},
      {"ping first", [](const RawPeer&) { return Frame{Control{Control::Ping{}}}; },
       "missing device metadata"},
      {"data first",
       [](const RawPeer&) {
         return Frame{protocol::FrameData{{}, 0, true, {1, 2, 3}}};
       },
       "application data before authorization"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    RawPeer raw;
    trust(agent, raw.device(), raw.keys().public_key);
    dial_raw(agent, raw);
    // The agent speaks first, unprompted.
    EXPECT_TRUE(is_hello(raw.receive_control()));
    if (auto frame = row.first(raw)) raw.send(*frame);
    if (row.error) {
      EXPECT_EQ(dial_outcome(agent), row.error);
      EXPECT_TRUE(raw.closes());
    } else {
      auto ready = raw.receive_control();
      ASSERT_TRUE(ready && std::holds_alternative<Control::Ready>(*ready));
      EXPECT_EQ(std::get<Control::Ready>(*ready).session, raw.token());
      raw.close();
      EXPECT_NE(dial_outcome(agent), "<still running>");
    }
  }

  // Silence: the agent waits as long as its limit for the Hello.
  Agent::Options hurried;
  hurried.timing.hello = 400ms;
  Agent waiting(hurried);
  RawPeer silent;
  trust(waiting, silent.device(), silent.keys().public_key);
  dial_raw(waiting, silent);
  EXPECT_TRUE(is_hello(silent.receive_control()));
  EXPECT_EQ(dial_outcome(waiting), "peer hello timed out");
  EXPECT_TRUE(silent.closes());
}

// Refusals before any byte of Hello, authorization and readiness failures.
TEST(Session, RefusesBeforeOrAfterTheHello) {
  struct Row {
    const char* what;
    // Prepares the agent and the raw peer (already trusted by the agent).
    std::function<void(Agent&, RawPeer&)> before;
    // Drives the raw peer after the handshake.
    std::function<void(Agent&, RawPeer&)> drive;
    const char* error;
  };
  auto silent = [](Agent&, RawPeer&) {};
  auto hello_exchange = [](Agent&, RawPeer& raw) {
    EXPECT_TRUE(is_hello(raw.receive_control()));
    raw.hello();
  };
  auto until_ready = [](Agent&, RawPeer& raw) {
    EXPECT_TRUE(is_hello(raw.receive_control()));
    raw.hello();
    auto ready = raw.receive_control();
    EXPECT_TRUE(ready && std::holds_alternative<Control::Ready>(*ready));
  };
  std::vector<runtime::Semaphore::Permit> held;
  const Row table[] = {
      {"revoked in this run",
       [](Agent& a, RawPeer& raw) {
         a.state().revoked.with_lock([&](auto& set) { set.insert(raw.id()); });
       },
       silent, "device was revoked"},
      {"trust record revoked", [](Agent& a, RawPeer& raw) { a.store().revoke(raw.id()); },
       hello_exchange, "device is revoked"},
      {"pinned key mismatch",
       [](Agent& a, RawPeer& raw) { trust(a, raw.device(), transport::keypair().public_key); },
       hello_exchange, "pinned key mismatch"},
      {"64 sessions already",
       [&](Agent& a, RawPeer&) {
         while (auto permit = a.state().session_slots.try_acquire())
           held.push_back(std::move(*permit));
       },
       hello_exchange, "too many authenticated sessions"},
      {"no ready", silent, until_ready, "peer ready timed out"},
      {"ready with another token", silent,
       [&](Agent& a, RawPeer& raw) {
         until_ready(a, raw);
         raw.send(Control{Control::Ready{std::string(64, '0')}});
       },
       "remote is not ready"},
      {"ping instead of ready", silent,
       [&](Agent& a, RawPeer& raw) {
         until_ready(a, raw);
         raw.send(Control{Control::Ping{}});
       },
       "remote is not ready"},
      {"trust revoked before registration", silent,
       [&](Agent& a, RawPeer& raw) {
         until_ready(a, raw);
         a.store().revoke(raw.id());
         raw.ready();
       },
       "device is revoked"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent::Options options;
    // Only the row about the Ready limit waits for it.
    if (std::string_view(row.error) == "peer ready timed out") options.timing.ready = 400ms;
    Agent agent(options);
    RawPeer raw;
    trust(agent, raw.device(), raw.keys().public_key);
    row.before(agent, raw);
    dial_raw(agent, raw);
    row.drive(agent, raw);
    EXPECT_EQ(dial_outcome(agent), row.error);
    EXPECT_TRUE(raw.closes()) << "nothing more is sent";
    EXPECT_FALSE(agent.active_token(raw.id()));
    held.clear();
  }
}

TEST(Session, UnpairedAndPairingPeersAreRefusedAfterTheirHello) {
  LogLines log;
  Agent agent;
  struct Row {
    bool pairing;
    const char* error;
  };
  // A peer that asks for pairing gets the agent's commitment; silent after its
  // Hello, it is dropped once the commitment exchange runs out of time.
  for (const Row row :
       {Row{false, "device is not paired"}, Row{true, "pairing commitment exchange timed out"}}) {
    SCOPED_TRACE(row.error);
    RawPeer raw;
    ASSERT_FALSE(raw.dial(agent.port(), row.pairing));
    EXPECT_TRUE(is_hello(raw.receive_control()));
    raw.hello();
    if (row.pairing) {
      const auto commit = raw.receive_control();
      EXPECT_TRUE(commit && std::holds_alternative<Control::Commit>(*commit));
    }
    EXPECT_TRUE(raw.closes());
    EXPECT_TRUE(eventually([&] {
      return log.matching(
                    {"DEBUG", "tavorin_agent::network", "incoming connection ended", row.error})
                 .size() == 1;
    }));
  }
}

TEST(Session, WrongDeviceOrSelfIsRefusedBeforeHello) {
  Agent agent;
  RawPeer raw;
  const uint16_t port = raw.listen();
  // The address is believed to belong to another device.
  const std::string expected = transport::device_id(transport::keypair().public_key);
  agent.observe(expected, {"127.0.0.1"}, port);
  agent.dial_detached(expected);
  ASSERT_TRUE(raw.accept());
  EXPECT_EQ(dial_outcome(agent), "discovered identity does not match Noise key");
  EXPECT_TRUE(raw.closes());

  agent.observe(agent.id(), {"127.0.0.1"}, agent.port());
  EXPECT_EQ(agent.dial(agent.id()), "self connection");
}

// The duplicate-session rule: the agent holds one session with a raw peer's
// device when a second connection of the same device completes. Preferred is
// the connection opened by the device with the smaller id.
TEST(Session, DuplicateRuleKeepsOneSessionOnBothEnds) {
  struct Row {
    const char* what;
    bool peer_below;         // the raw peer's id sorts before the agent's
    bool first_dialled_in;   // the first connection is opened by the raw peer
    bool second_dialled_in;  // the second one too
  };
  const Row table[] = {
      // existing not preferred, new not preferred: the greater token wins
      {"false,false", false, true, true},
      // both preferred: the greater token wins
      {"true,true", true, true, true},
      // existing preferred, new not: "duplicate session"
      {"true,false", true, true, false},
      // existing not preferred, new preferred: replaced
      {"false,true", true, false, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent agent;
    const auto keys = row.peer_below ? keypair_below(agent.id()) : keypair_above(agent.id());
    RawPeer first(keys);
    RawPeer second(keys);
    trust(agent, first.device(), keys.public_key);
    auto connect = [&](RawPeer& raw, bool dialled_in) {
      if (dialled_in) {
        ASSERT_FALSE(raw.dial(agent.port()));
      } else {
        dial_raw(agent, raw);
      }
      raw.establish();
    };
    auto preferred = [&](bool dialled_in) {
      // initiator == (own id < peer id), seen from the agent
      return !dialled_in == (agent.id() < first.id());
    };
    connect(first, row.first_dialled_in);
    ASSERT_TRUE(eventually([&] { return agent.active_token(first.id()) == first.token(); }));
    connect(second, row.second_dialled_in);

    const bool p_old = preferred(row.first_dialled_in);
    const bool p_new = preferred(row.second_dialled_in);
    // Worked out here, not with the rule under test.
    const bool replaced = p_old != p_new ? p_new : second.token() > first.token();
    RawPeer& winner = replaced ? second : first;
    RawPeer& loser = replaced ? first : second;
    EXPECT_TRUE(loser.ends()) << "the losing connection ends";
    EXPECT_TRUE(winner.stays(200ms)) << "the winner stays";
    EXPECT_EQ(agent.active_token(first.id()), winner.token());
    if (!row.first_dialled_in && replaced) {
      EXPECT_EQ(dial_outcome(agent), "");
    }
    if (!row.second_dialled_in && !replaced) {
      EXPECT_EQ(dial_outcome(agent), "duplicate session");
    }
  }
}

TEST(Session, ReplacesByPreferenceThenToken) {
  const std::string low(64, '1');
  const std::string high(64, '2');
  EXPECT_TRUE(network::replaces(false, high, true, low));
  EXPECT_FALSE(network::replaces(true, low, false, high));
  EXPECT_TRUE(network::replaces(true, low, true, high));
  EXPECT_FALSE(network::replaces(false, high, false, low));
  EXPECT_FALSE(network::replaces(false, high, false, high));
  // A prefix is the smaller token.
  EXPECT_TRUE(network::replaces(false, "ab", false, "abc"));
}

TEST(Session, AgentsDiallingEachOtherKeepOneSession) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // The rule decides only between connections that both finish their
    // handshake; the short test wait for it would let a loaded machine drop one
    // before it registers, which is no case of the rule.
    Agent::Options alpha("alpha");
    Agent::Options bravo("bravo");
    for (Agent::Options* options : {&alpha, &bravo})
      options->timing.handshake = state::Timing{}.handshake;
    Agent a(alpha);
    Agent b(bravo);
    pair_directly(a, b);
    a.observe(b.id(), {"127.0.0.1"}, b.port());
    b.observe(a.id(), {"127.0.0.1"}, a.port());
    a.dial_detached(b.id());
    b.dial_detached(a.id());
    // One of the two dials ends: "duplicate session", replaced with success, or,
    // when the other end dropped it before the winner registered here, the
    // engine's error.
    ASSERT_TRUE(eventually([&] { return a.dial_result() || b.dial_result(); }));
    ASSERT_TRUE(eventually([&] {
      auto ta = a.active_token(b.id());
      return ta && ta == b.active_token(a.id());
    }));
    // The session that stays is the one the smaller id opened.
    Agent& smaller = a.id() < b.id() ? a : b;
    EXPECT_FALSE(smaller.dial_result()) << "the preferred connection is still running";
  }
}

// --- Teardown ---

constexpr uint64_t kMiB = 1024 * 1024;

std::string transfer_id(int n) {
  return "00000000-0000-4000-8000-00000000000" + std::to_string(n);
}

protocol::Transfer transfer(int n, const std::string& peer, protocol::Direction direction,
                            uint64_t offset) {
  protocol::Transfer t;
  t.id = transfer_id(n);
  t.peer_id = peer;
  t.direction = direction;
  t.name = "film.mkv";
  t.size = 4 * kMiB;
  t.sha256 = std::string(64, 'c');
  t.offset = offset;
  t.status = protocol::TransferStatus::transferring;
  t.created_at = 1'700'000'000'000 + n;
  return t;
}

protocol::Message message(int n, const std::string& peer, protocol::MessageStatus status) {
  return {"10000000-0000-4000-8000-00000000000" + std::to_string(n),
          peer,
          protocol::Direction::outgoing,
          "hi",
          1'700'000'000'000 + n,
          status};
}

fs::path spool_file(Agent& agent, const protocol::Transfer& t) {
  return agent.data_dir() / "spool" /
         (t.id + (t.direction == protocol::Direction::incoming ? ".part" : ".send"));
}

void write_bytes(const fs::path& path, uint64_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

std::optional<uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? std::nullopt : std::optional<uint64_t>(n);
}

TEST(Session, TeardownPutsInFlightWorkBack) {
  using protocol::Direction;
  using protocol::MessageStatus;
  using protocol::TransferStatus;
  const std::string not_found = "No such file or directory (os error 2)";
  struct Row {
    const char* what;
    std::vector<MessageStatus> messages;  // outgoing, in row order
    std::vector<std::pair<protocol::Transfer (*)(const std::string&), std::optional<uint64_t>>>
        transfers;                     // with the spool file's length, if one exists
    bool replaced;                     // a newer session of the device replaces this one
    std::optional<std::string> error;  // the teardown's error
    std::vector<MessageStatus> messages_after;
    std::vector<TransferStatus> transfers_after;
    std::vector<std::optional<uint64_t>> files_after;
  };
  auto in2 = [](const std::string& p) { return transfer(1, p, Direction::incoming, 2 * kMiB); };
  auto in1 = [](const std::string& p) { return transfer(2, p, Direction::incoming, 1 * kMiB); };
  auto out2 = [](const std::string& p) { return transfer(3, p, Direction::outgoing, 2 * kMiB); };
  const std::vector<Row> table = {
      {"sending messages become pending",
       {MessageStatus::sending, MessageStatus::sent, MessageStatus::pending, MessageStatus::sending,
        MessageStatus::failed},
       {},
       false,
       std::nullopt,
       {MessageStatus::pending, MessageStatus::sent, MessageStatus::pending, MessageStatus::pending,
        MessageStatus::failed},
       {},
       {}},
      {"incoming cut back to its offset",
       {},
       {{in2, 3 * kMiB}},
       false,
       std::nullopt,
       {},
       {TransferStatus::paused},
       {2 * kMiB}},
      {"shorter incoming file is never extended",
       {},
       {{in2, 1 * kMiB}},
       false,
       files::missing_partial_text,
       {},
       {TransferStatus::paused},
       {1 * kMiB}},
      {"outgoing snapshot untouched",
       {},
       {{out2, 4 * kMiB}},
       false,
       std::nullopt,
       {},
       {TransferStatus::paused},
       {4 * kMiB}},
      {"missing partial file fails the teardown, which settles the rest",
       {MessageStatus::sending},
       {{in2, std::nullopt}, {in1, 2 * kMiB}},
       false,
       not_found,
       {MessageStatus::pending},
       {TransferStatus::paused, TransferStatus::paused},
       {std::nullopt, 1 * kMiB}},
      {"replaced session leaves the store alone",
       {MessageStatus::sending},
       {{in2, 3 * kMiB}},
       true,
       std::nullopt,
       {MessageStatus::sending},
       {TransferStatus::transferring},
       {3 * kMiB}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent agent;
    // Below the agent: a connection the raw peer opens replaces the agent's own.
    const auto keys = keypair_below(agent.id());
    RawPeer raw(keys);
    trust(agent, raw.device(), keys.public_key);
    std::vector<protocol::Message> messages;
    for (std::size_t i = 0; i < row.messages.size(); ++i) {
      messages.push_back(message(static_cast<int>(i), raw.id(), row.messages[i]));
      agent.store().insert_message(messages.back());
    }
    std::vector<protocol::Transfer> transfers;
    for (const auto& [make, file] : row.transfers) {
      transfers.push_back(make(raw.id()));
      agent.store().reserve(transfers.back());
      if (file) write_bytes(spool_file(agent, transfers.back()), *file);
    }

    const auto before = agent.notices();
    dial_raw(agent, raw);
    raw.establish();
    ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
    std::optional<RawPeer> newer;
    if (row.replaced) {
      newer.emplace(keys);
      ASSERT_FALSE(newer->dial(agent.port()));
      newer->establish();
      EXPECT_EQ(dial_outcome(agent), "") << "a replaced session ends with success";
    } else {
      raw.close();
      const std::string outcome = dial_outcome(agent);
      if (row.error) {
        EXPECT_EQ(outcome, *row.error);
      } else {
        EXPECT_NE(outcome, "") << "the engine's error is the session's";
        EXPECT_THAT(outcome, ::testing::Not(StartsWith("<")));
      }
    }
    // One for the registration, one for the end (a failed teardown changed
    // rows too), a replacement also the newcomer's.
    const std::size_t expected_notices = 1 + (row.replaced ? 2 : 1);
    EXPECT_TRUE(eventually([&] { return agent.notices() == before + expected_notices; }));
    EXPECT_EQ(agent.notices(), before + expected_notices);

    for (std::size_t i = 0; i < messages.size(); ++i)
      EXPECT_EQ(agent.store().message(messages[i].id).status, row.messages_after[i]) << i;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      EXPECT_EQ(agent.store().transfer(transfers[i].id).status, row.transfers_after[i]) << i;
      EXPECT_EQ(size_of(spool_file(agent, transfers[i])), row.files_after[i]) << i;
    }
    EXPECT_EQ(agent.active_token(raw.id()),
              row.replaced ? std::optional(newer->token()) : std::nullopt);
  }
}

// A device that reconnects again and again makes each end read only its open
// rows, not its whole history: finished rows that no read could take (damaged
// here) do not stop the teardown.
TEST(Session, TeardownReadsOnlyTheOpenRows) {
  Agent agent;
  const auto keys = keypair_below(agent.id());
  RawPeer raw(keys);
  trust(agent, raw.device(), keys.public_key);
  const auto sending = message(0, raw.id(), protocol::MessageStatus::sending);
  agent.store().insert_message(sending);
  const auto incoming = transfer(1, raw.id(), protocol::Direction::incoming, 2 * kMiB);
  agent.store().reserve(incoming);
  write_bytes(spool_file(agent, incoming), 3 * kMiB);
  agent.store().run([&](store::Session& s) {
    s.db().execute(
        ("INSERT INTO messages VALUES ('finished', '" + raw.id() + "', '{\"status\":\"sent\"}')")
            .c_str());
    s.db().execute(("INSERT INTO transfers VALUES ('finished', '" + raw.id() + "', '{}')").c_str());
  });

  dial_raw(agent, raw);
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
  raw.close();
  EXPECT_THAT(dial_outcome(agent), ::testing::Not(StartsWith("missing field")));
  EXPECT_TRUE(eventually([&] {
    return agent.store().message(sending.id).status == protocol::MessageStatus::pending &&
           agent.store().transfer(incoming.id).status == protocol::TransferStatus::paused;
  }));
  EXPECT_EQ(size_of(spool_file(agent, incoming)), 2 * kMiB);
}

TEST(Session, StoppedSessionLeavesItsTeardownToTheNextStart) {
  Agent agent;
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  const auto sending = message(1, raw.id(), protocol::MessageStatus::sending);
  agent.store().insert_message(sending);
  const auto before = agent.notices();
  dial_raw(agent, raw);
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.notices() == before + 1; })) << "registered";

  agent.stop();
  EXPECT_TRUE(raw.ends()) << "the connection goes with the stopped session";
  EXPECT_EQ(agent.store().message(sending.id).status, protocol::MessageStatus::sending);
  EXPECT_EQ(agent.notices(), before + 1) << "no teardown, no notice";
}

// The handshake permit (here the agent dials, so it comes from the dial budget)
// is held until the peer's Ready is accepted; the session permit from before
// the agent's Ready until the session ends, however it ends.
TEST(Session, PermitsComeBackAtReadyAndAtEveryEnd) {
  struct Row {
    const char* end;
    std::function<void(Agent&, RawPeer&, std::optional<RawPeer>&)> act;
    std::size_t sessions_after;  // session permits still taken once it has ended
  };
  const Row table[] = {
      {"peer closes", [](Agent&, RawPeer& raw, auto&) { raw.close(); }, 0},
      {"record out of place", [](Agent&, RawPeer& raw, auto&) { raw.hello(); }, 0},
      {"revoked", [](Agent& a, RawPeer& raw, auto&) { a.run(a.state().revoke(raw.id())); }, 0},
      {"peer falls silent", [](Agent&, RawPeer&, auto&) {}, 0},
      {"a second connection of the device",
       [](Agent& a, RawPeer& raw, std::optional<RawPeer>& second) {
         second.emplace(raw.keys());
         ASSERT_EQ(second->dial(a.port()), std::nullopt);
         second->establish();
       },
       1},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.end);
    Agent agent;
    RawPeer raw;
    trust(agent, raw.device(), raw.keys().public_key);
    auto& handshakes = agent.state().dial_slots;
    auto& sessions = agent.state().session_slots;
    dial_raw(agent, raw);
    EXPECT_TRUE(is_hello(raw.receive_control()));
    EXPECT_EQ(handshakes.available(), state::kHandshakeSlots - 1);
    EXPECT_EQ(sessions.available(), state::kSessionSlots);
    raw.hello();
    const auto ready = raw.receive_control();
    ASSERT_TRUE(ready && std::holds_alternative<Control::Ready>(*ready));
    EXPECT_EQ(handshakes.available(), state::kHandshakeSlots - 1) << "held until the peer's Ready";
    EXPECT_EQ(sessions.available(), state::kSessionSlots - 1) << "taken before the agent's Ready";
    raw.ready();
    ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
    EXPECT_TRUE(eventually([&] { return handshakes.available() == state::kHandshakeSlots; }));
    EXPECT_EQ(sessions.available(), state::kSessionSlots - 1);

    std::optional<RawPeer> second;
    row.act(agent, raw, second);
    EXPECT_TRUE(eventually([&] {
      return sessions.available() == state::kSessionSlots - row.sessions_after;
    })) << sessions.available();
    EXPECT_TRUE(eventually([&] { return handshakes.available() == state::kHandshakeSlots; }));
    if (row.sessions_after == 0) {
      EXPECT_NE(dial_outcome(agent), "<still running>");
      EXPECT_FALSE(agent.active_token(raw.id()));
    }
  }
}

TEST(Session, RevokeReturnsAfterTheTeardown) {
  Agent agent;
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  agent.store().insert_message(message(1, raw.id(), protocol::MessageStatus::sending));
  dial_raw(agent, raw);
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));

  agent.run(agent.state().revoke(raw.id()));
  // Revoked: the session's teardown left the messages to the revocation.
  EXPECT_EQ(agent.store().message(message(1, raw.id(), {}).id).status,
            protocol::MessageStatus::failed);
  EXPECT_TRUE(raw.ends());
  EXPECT_EQ(dial_outcome(agent), "");

  RawPeer again(raw.keys());
  dial_raw(agent, again);
  EXPECT_EQ(dial_outcome(agent), "device was revoked");
  EXPECT_TRUE(again.closes());
}

// --- A peer that stopped reading ---

// The agent's end of its connection to the raw peer listening on `port`. The
// agent runs in the test's process, so its socket is one of our descriptors.
int agent_socket_to(uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// True once the agent's unsent bytes on `fd` have neither grown nor shrunk for
// `still`: the peer takes nothing, the agent's send buffer is full, and the
// engine, with more to stream than every buffer on the way holds, waits in a
// write.
bool writes_stall(int fd, Millis still, Millis limit) {
  const auto deadline = Clock::now() + limit;
  int last = -1;
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return false;
    if (unsent != last) {
      last = unsent;
      since = Clock::now();
    } else if (unsent > 0 && Clock::now() - since >= still) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A peer that asks for every chunk of a large upload and then reads nothing
// leaves the engine waiting in a write. However the session ends, its socket
// closes under that write, so a revoke or a stop returns at once rather than
// at the write limit (set far above the bound here, so a miss is plain).
TEST(Session, EndingTheSessionCutsAWriteToAPeerThatStoppedReading) {
  constexpr uint64_t kUpload = 32 * kMiB;  // more than every buffer on the way holds
  constexpr uint64_t kChunk = kMiB;
  constexpr auto kBound = 1s;
  struct Row {
    const char* end;
    std::function<void(Agent&, RawPeer&)> act;
    bool revoked;  // the session is torn down rather than left to the next start
  };
  const Row table[] = {
      {"revoked", [](Agent& a, RawPeer& raw) { a.run(a.state().revoke(raw.id())); }, true},
      {"agent stops", [](Agent& a, RawPeer&) { a.stop(); }, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.end);
    Agent::Options options;
    options.timing.write = 30s;
    options.timing.silence = 60s;  // the silent peer is not dropped meanwhile
    Agent agent(options);
    RawPeer raw;
    trust(agent, raw.device(), raw.keys().public_key);
    protocol::Transfer upload = transfer(1, raw.id(), protocol::Direction::outgoing, 0);
    const std::string content(kUpload, 'x');
    upload.size = kUpload;
    upload.sha256 = files::test::sha256_of(content);
    upload.status = protocol::TransferStatus::awaiting_accept;
    files::test::write_file(spool_file(agent, upload), content);
    agent.store().reserve(upload);

    const uint16_t port = raw.listen();
    agent.observe(raw.id(), {"127.0.0.1"}, port);
    agent.dial_detached(raw.id());
    ASSERT_TRUE(raw.accept());
    raw.establish();
    ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
    // Every chunk asked for at once. From here on the peer never receives: its
    // connection reads ahead only until its queue of frames is full.
    for (uint64_t offset = 0; offset < kUpload; offset += kChunk)
      raw.send(Control{
          Control::TransferState{upload.id, protocol::TransferStatus::transferring, offset}});
    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = agent_socket_to(port)) >= 0; }));
    ASSERT_TRUE(writes_stall(fd, 1s, 15s)) << "the agent's writes never stalled";

    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<Millis>(Clock::now() - start); };
    row.act(agent, raw);
    EXPECT_LT(elapsed(), kBound) << elapsed().count() << " ms to return";
    // A stop returns once every task has ended. A revoke returns after the
    // session's teardown; the session's dial then returns as well.
    if (row.revoked) {
      EXPECT_EQ(agent.active_token(raw.id()), std::nullopt);
      EXPECT_EQ(dial_outcome(agent, kBound), "");
      EXPECT_LT(elapsed(), kBound) << elapsed().count() << " ms until the session ended";
    }
    EXPECT_TRUE(raw.ends(5s)) << "the connection closed";
  }
}

}  // namespace
}  // namespace network_test
