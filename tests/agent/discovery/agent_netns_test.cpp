// The agent's DNS-SD for real: the agent in one network namespace, a probe built
// on the same responder in the other. Nothing leaves the namespaces made here.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/avahi.hpp"
#include "agent/discovery/discovery.hpp"
#include "agent_logs.hpp"
#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "netns.hpp"
#include "probe.hpp"
#include "runtime/support.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"

namespace {

using namespace std::chrono_literals;
using discovery::Event;
using discovery::Removed;
using discovery::Resolved;
using discovery_test::logs_of;
using discovery_test::NetnsPair;
using runtime::test::Runtime;
using runtime::test::task;
namespace fs = std::filesystem;

// The first line the agent writes to stderr when mDNS start-up fails; the held-port test matches
// it as the head of the error output.
const std::string kStartupFailure =
    "Error: mDNS startup failed; --no-mdns permits explicitly configured peers\n";

// The device id the agent keeps in its store.
std::string device_id_of(const fs::path& data) {
  // Opens the agent's store in the data directory and reads its "device" JSON value.
  const auto json = store::Store::open(data / "tavorin.sqlite3").get_json("device");
  const std::string key = "\"id\":\"";
  const auto at = json ? json->find(key) : std::string::npos;
  if (at == std::string::npos) return {};
  // Takes the 64 characters after "id":"; a missing value or key gives an empty string.
  return json->substr(at + key.size(), 64);
}

// The TCP port of a ready line "... (TCP 38762)".
uint16_t tcp_port_of(const std::string& ready) {
  const auto at = ready.rfind("(TCP ");
  if (at == std::string::npos) return 0;
  // stoi reads the digits and stops at ")": "(TCP 38762)" gives 38762. rfind makes the last such
  // mark count.
  return static_cast<uint16_t>(std::stoi(ready.substr(at + 5)));
}

// A browser of "_tavorin._tcp" in namespace B.
struct Probe {
  // Declared before responder because the responder's initializer calls rt.executor().
  Runtime rt;
  std::shared_ptr<discovery::Responder> responder;
  runtime::Receiver<Event> events;

  // The responder is made inside namespace b, so its sockets belong to b; browsing starts as soon
  // as it exists.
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
    // Waits up to 20 seconds for a resolved instance whose TXT has the exact entry "id=<id>".
    return next<Resolved>(
        [&](const Resolved& r) {
          return std::find(r.txt.begin(), r.txt.end(), "id=" + id) != r.txt.end();
        },
        20s);
  }
};

class AgentDiscovery : public testing::Test {
 protected:
  // Both ports are given as 0; the TCP port actually used is read back from the ready line.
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
  // Declared after dir_, which it is built from.
  const fs::path data_ = dir_.path() / "data";
};

TEST_F(AgentDiscovery, AnnouncesItselfAndSaysGoodbyeOnSigterm) {
  DISCOVERY_NETNS_PAIR(pair);
  Probe probe(pair);
  // What this process leaves open across exec, the agent gets from it.
  std::set<int> inherited;
  // Descriptors 3 to 1023 of this process that lack FD_CLOEXEC pass into the agent on exec, so the
  // check of the agent's descriptors below skips them.
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
  }
  // Without its web folder the agent warns, and this run must have no warning.
  fs::create_directories(dir_.path() / "web");
  // The agent runs in namespace a, while the probe browses from b.
  AgentChild agent(args(), pair.name(pair.a));
  const auto ready = agent.ready_line();
  ASSERT_TRUE(ready) << agent.err();
  const std::string id = device_id_of(data_);
  ASSERT_EQ(id.size(), 64u);

  const auto seen = probe.resolved(id);
  ASSERT_TRUE(seen) << "the probe never saw the agent";
  // A process the agent spawns later inherits none of its sockets.
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(agent.pid()) + "/fdinfo")) {
    // Entries of /proc/<pid>/fdinfo are named by descriptor number; 0 to 2 are stdio.
    const int number = std::stoi(fd.path().filename().string());
    if (number <= 2 || inherited.contains(number)) continue;
    const std::string info = discovery_test::slurp(fd.path());
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The flags field is octal, hence base 8.
    const auto flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << "descriptor " << number << " of the agent";
  }
  // TXT entries arrive in record order: id, name, os, version.
  EXPECT_EQ(seen->txt, (std::vector<std::string>{"id=" + id, "name=Namespace desk", "os=linux",
                                                 "version=0.2.0"}));
  EXPECT_EQ(seen->port, tcp_port_of(*ready));
  // Only the address of namespace a is published.
  EXPECT_EQ(seen->addresses, std::vector<boost::asio::ip::address>{
                                 boost::asio::ip::make_address(pair.address(pair.a))});

  agent.signal(SIGTERM);
  const auto asked = std::chrono::steady_clock::now();
  // The wait allows 5 seconds, but the goodbye must arrive within 2 seconds of the signal.
  const auto gone =
      probe.next<Removed>([&](const Removed& r) { return r.instance == seen->instance; }, 5s);
  EXPECT_TRUE(gone) << "no goodbye";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // SIGTERM ends the agent with exit code 0.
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
  // The test expects wait() to report -1 for a process killed by a signal.
  EXPECT_EQ(agent.wait(), -1);
  // No Removed event at all within 2.5 seconds, so the probe's cache keeps the killed agent's
  // records.
  EXPECT_FALSE(probe.next<Removed>([](const Removed&) { return true; }, 2500ms));
}

TEST_F(AgentDiscovery, PortHeldExclusivelyEndsStartUpUnlessMdnsIsOff) {
  DISCOVERY_NETNS_PAIR(pair);
  // Holds port 5353 in namespace a for the whole test, in the same namespace the agent runs in.
  const int held = pair.in(pair.a, discovery_test::hold_mdns_port);
  {
    AgentChild agent(args(), pair.name(pair.a));
    // Start-up fails and the agent exits with 1.
    EXPECT_EQ(agent.wait(), 1);
    // The context once, over the responder's own error as the only cause.
    const std::string head = kStartupFailure + "\nCaused by:\n    ";
    // stderr begins with the context line, a blank line and "Caused by:", with the cause indented
    // by four spaces.
    ASSERT_EQ(agent.err().substr(0, head.size()), head) << agent.err();
    const std::string cause = agent.err().substr(head.size());
    // The first newline of the cause is its last character, so the cause is a single line.
    EXPECT_EQ(cause.find('\n'), cause.size() - 1) << agent.err();
    // The single cause appears without an index such as "0:".
    EXPECT_NE(cause.substr(0, 2), "0:") << agent.err();
    // Nothing reaches stdout, not even a ready line.
    EXPECT_EQ(agent.out(), "");
  }
  {
    // With --no-mdns, the same held port no longer stops start-up.
    AgentChild agent(args({"--no-mdns"}), pair.name(pair.a));
    ASSERT_TRUE(agent.ready_line()) << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
  }
  ::close(held);
}

}  // namespace
