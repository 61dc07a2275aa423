// The agent's DNS-SD for real: the agent in one network namespace, a probe built
// on the same responder in the other. Nothing leaves the namespaces made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/avahi.hpp"
#include "agent/discovery/discovery.hpp"
#include "agent/main/identity.hpp"
#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "netns.hpp"
#include "probe.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/support.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"

namespace {

using namespace std::chrono_literals;
using discovery::Event;
using discovery::Removed;
using discovery::Resolved;
using discovery_test::NetnsPair;
using runtime::test::Runtime;
using runtime::test::task;
namespace fs = std::filesystem;

const std::string kStartupFailure =
    "Error: mDNS startup failed; --no-mdns permits explicitly configured peers\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string logs_of(const fs::path& data) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(data / "logs")) all += slurp(entry.path());
  return all;
}

// The device id the agent keeps in its store.
std::string device_id_of(const fs::path& data) {
  const auto json = store::Store::open(data / "tavorin.sqlite3").get_json("device");
  const std::string key = "\"id\":\"";
  const auto at = json ? json->find(key) : std::string::npos;
  if (at == std::string::npos) return {};
  return json->substr(at + key.size(), 64);
}

// The TCP port of a ready line "... (TCP 38762)".
uint16_t tcp_port_of(const std::string& ready) {
  const auto at = ready.rfind("(TCP ");
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(ready.substr(at + 5)));
}

// A browser of "_tavorin._tcp" in namespace B.
struct Probe {
  Runtime rt;
  std::shared_ptr<discovery::Responder> responder;
  runtime::Receiver<Event> events;

  explicit Probe(NetnsPair& pair)
      : responder(pair.in(pair.b,
                          [&] {
                            return discovery::make_avahi_responder(
                                rt.executor(), "tavorin-probe0000000000-probe.local.");
                          })),
        events(responder->browse(discovery::kServiceType)) {}

  template <typename T>
  std::optional<T> next(const std::function<bool(const T&)>& match,
                        std::chrono::milliseconds limit) {
    return discovery_test::next_event<T>(rt, events, match, limit);
  }

  // The first instance that carries `id`.
  std::optional<Resolved> resolved(const std::string& id) {
    return next<Resolved>(
        [&](const Resolved& r) {
          return std::find(r.txt.begin(), r.txt.end(), "id=" + id) != r.txt.end();
        },
        20s);
  }
};

class AgentDiscovery : public testing::Test {
 protected:
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{"--data-dir",  data_.string(),
                               "--http-port", "0",
                               "--tcp-port",  "0",
                               "--name",      "Namespace desk",
                               "--web-dir",   (dir_.path() / "web").string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  TempDir dir_{"agent-discovery"};
  const fs::path data_ = dir_.path() / "data";
};

TEST_F(AgentDiscovery, AnnouncesItselfAndSaysGoodbyeOnSigterm) {
  DISCOVERY_NETNS_PAIR(pair);
  Probe probe(pair);
  AgentChild agent(args(), pair.name(pair.a));
  const auto ready = agent.ready_line();
  ASSERT_TRUE(ready) << agent.err();
  const std::string id = device_id_of(data_);
  ASSERT_EQ(id.size(), 64u);

  const auto seen = probe.resolved(id);
  ASSERT_TRUE(seen) << "the probe never saw the agent";
  EXPECT_EQ(seen->txt, (std::vector<std::string>{"id=" + id, "name=Namespace desk", "os=linux",
                                                 "version=0.2.0"}));
  EXPECT_EQ(seen->port, tcp_port_of(*ready));
  EXPECT_EQ(seen->addresses, std::vector<boost::asio::ip::address>{
                                 boost::asio::ip::make_address(pair.address(pair.a))});

  agent.signal(SIGTERM);
  const auto asked = std::chrono::steady_clock::now();
  const auto gone =
      probe.next<Removed>([&](const Removed& r) { return r.instance == seen->instance; }, 5s);
  EXPECT_TRUE(gone) << "no goodbye";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_THAT(logs_of(data_), testing::Not(testing::HasSubstr(" WARN ")));
}

// A killed agent sends no goodbye: its records stay in the others' caches.
TEST_F(AgentDiscovery, KilledAgentIsNotWithdrawn) {
  DISCOVERY_NETNS_PAIR(pair);
  Probe probe(pair);
  AgentChild agent(args(), pair.name(pair.a));
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  const auto seen = probe.resolved(device_id_of(data_));
  ASSERT_TRUE(seen);
  agent.signal(SIGKILL);
  EXPECT_EQ(agent.wait(), -1);
  EXPECT_FALSE(probe.next<Removed>([](const Removed&) { return true; }, 2500ms));
}

TEST_F(AgentDiscovery, PortHeldExclusivelyEndsStartUpUnlessMdnsIsOff) {
  DISCOVERY_NETNS_PAIR(pair);
  const int held = pair.in(pair.a, discovery_test::hold_mdns_port);
  {
    AgentChild agent(args(), pair.name(pair.a));
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_EQ(agent.err().substr(0, kStartupFailure.size()), kStartupFailure) << agent.err();
    EXPECT_THAT(agent.err(), testing::HasSubstr("\nCaused by:\n    "));
    EXPECT_EQ(agent.out(), "");
  }
  {
    AgentChild agent(args({"--no-mdns"}), pair.name(pair.a));
    ASSERT_TRUE(agent.ready_line()) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
  ::close(held);
}

// A data directory made before the agent's first start: its identity and device,
// the other agent pinned, and one message to it waiting.
struct Prepared {
  fs::path data;
  agent::Identity identity;
  protocol::Device device;
  protocol::Message pending;
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Prepared prepare(const fs::path& data, const std::string& name) {
  fs::create_directories(data);
  const auto store = store::Store::open(data / "tavorin.sqlite3");
  Prepared p{data, agent::load_identity(store), {}, {}};
  p.device = agent::load_device(store, p.identity.device_id, name);
  return p;
}

void pin_and_queue(const Prepared& self, const Prepared& other) {
  const auto store = store::Store::open(self.data / "tavorin.sqlite3");
  store.pin(other.device, hex(other.identity.public_key));
  store.insert_message(self.pending);
}

// Whether `self` has its message to `other` marked sent and holds `other`'s.
bool delivered(const Prepared& self, const Prepared& other) {
  try {
    const auto store = store::Store::open(self.data / "tavorin.sqlite3");
    if (store.message(self.pending.id).status != protocol::MessageStatus::sent) return false;
    for (const auto& m : store.messages(other.device.id)) {
      if (m.direction == protocol::Direction::incoming && m.body == other.pending.body &&
          m.status == protocol::MessageStatus::sent)
        return true;
    }
  } catch (const std::exception&) {
    // Not there yet, or the agent holds the database for a moment.
  }
  return false;
}

// Two agents, one per namespace, with no address given anywhere: each finds the
// other by DNS-SD, dials it and delivers its waiting message.
TEST(AgentsInTwoNamespaces, FindEachOtherAndDeliverWithoutPeerAddresses) {
  DISCOVERY_NETNS_PAIR(pair);
  TempDir dir("agents-two-namespaces");
  Prepared a = prepare(dir.path() / "a", "Desk A");
  Prepared b = prepare(dir.path() / "b", "Desk B");
  a.pending = {protocol::new_uuid(), b.device.id,        protocol::Direction::outgoing,
               "hello from A",       protocol::now_ms(), protocol::MessageStatus::pending};
  b.pending = {protocol::new_uuid(), a.device.id,        protocol::Direction::outgoing,
               "hello from B",       protocol::now_ms(), protocol::MessageStatus::pending};
  pin_and_queue(a, b);
  pin_and_queue(b, a);

  const auto args = [&](const Prepared& p) {
    return std::vector<std::string>{"--data-dir",  p.data.string(),
                                    "--http-port", "0",
                                    "--tcp-port",  "0",
                                    "--web-dir",   (dir.path() / "web").string()};
  };
  AgentChild agent_a(args(a), pair.name(pair.a));
  AgentChild agent_b(args(b), pair.name(pair.b));
  ASSERT_TRUE(agent_a.ready_line()) << agent_a.err();
  ASSERT_TRUE(agent_b.ready_line()) << agent_b.err();

  const auto deadline = std::chrono::steady_clock::now() + 45s;
  while (!(delivered(a, b) && delivered(b, a)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(delivered(a, b)) << "A's message was not delivered and acknowledged\n"
                               << logs_of(a.data);
  EXPECT_TRUE(delivered(b, a)) << "B's message was not delivered and acknowledged\n"
                               << logs_of(b.data);

  agent_a.signal(SIGTERM);
  agent_b.signal(SIGTERM);
  EXPECT_EQ(agent_a.wait(), 0) << agent_a.err();
  EXPECT_EQ(agent_b.wait(), 0) << agent_b.err();
}

}  // namespace
