// Two agents, one per network namespace, with no address given anywhere: each
// finds the other by DNS-SD, dials it and delivers its waiting message.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/main/identity.hpp"
#include "agent_logs.hpp"
#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "netns.hpp"
#include "protocol/ids.hpp"
#include "protocol/records.hpp"
#include "protocol/uuid.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"

namespace {

using namespace std::chrono_literals;
using discovery_test::logs_of;
namespace fs = std::filesystem;

// A data directory made before the agent's first start: its identity and device,
// the other agent pinned, and one message to it waiting.
struct Prepared {
  fs::path data;
  agent::Identity identity;
  protocol::Device device;
  protocol::Message pending;
};

using transport::crypto::hex;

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
