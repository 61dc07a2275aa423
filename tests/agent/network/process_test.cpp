// The agent executable with peers: it dials a --peer device it trusts at once,
// and ends cleanly on SIGTERM whatever stage its peer connections are in, and
// whatever holds its database locked.
#include <signal.h>

#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/agent_logs.hpp"
#include "main/agent_child.hpp"
#include "network/support.hpp"
#include "protocol/uuid.hpp"
#include "store/store.hpp"

namespace network_test {
namespace {

uint16_t tcp_port_of(const std::string& ready_line) {
  const auto at = ready_line.find("(TCP ");
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(ready_line.substr(at + 5)));
}

TEST(AgentProcess, DialsTrustedPeersAtOnceAndStopsCleanlyWithLivePeers) {
  TempDir dir("tavorin-net-process");
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  RawPeer peer;
  RawPeer unanswered;
  FullBacklog full;
  {
    auto store = store::Store::open(data / "tavorin.sqlite3");
    store.pin(peer.device(), hex(peer.keys().public_key));
    store.pin(unanswered.device(), hex(unanswered.keys().public_key));
  }
  const uint16_t peer_port = peer.listen();
  AgentChild agent({"--data-dir", data.string(), "--no-mdns", "--http-port", "0", "--tcp-port", "0",
                    "--peer", peer.id() + "@127.0.0.1:" + std::to_string(peer_port), "--peer",
                    unanswered.id() + "@127.0.0.1:" + std::to_string(full.port())});
  const auto ready = agent.ready_line();
  ASSERT_TRUE(ready) << agent.err();
  const uint16_t port = tcp_port_of(*ready);
  ASSERT_NE(port, 0) << *ready;

  // A live session with the --peer device, dialled without waiting for a period.
  ASSERT_TRUE(peer.accept(2s));
  peer.establish();
  // A handshake that never starts; the other device's dial hangs in connect.
  SilentClient silent(port);
  ASSERT_TRUE(silent.connected());
  std::this_thread::sleep_for(100ms);

  const auto stop = Clock::now();
  agent.signal(SIGTERM);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status) << "still running 2 s after SIGTERM";
  EXPECT_EQ(*status, 0) << agent.err();
  EXPECT_LT(Clock::now() - stop, 2s);
  EXPECT_EQ(agent.err(), "");
  EXPECT_TRUE(peer.ends());
}

// Another program holds the database locked when the stop comes, while the
// agent waits for the lock to mark its chat acknowledged: the store gives up
// within its stop wait instead of waiting past the watchdog's limit, and the
// stop ends with 0. The log says so at the default level; the chat the agent
// acknowledged before the lock is there at the next start, and its own chat
// is still to be sent again.
TEST(AgentProcess, AStopWithTheDatabaseLockedElsewhereEndsCleanly) {
  TempDir dir("tavorin-net-locked");
  const auto data = dir.path() / "data";
  const auto file = data / "tavorin.sqlite3";
  std::filesystem::create_directories(data);
  RawPeer peer;
  const std::string unanswered = protocol::new_uuid();
  {
    auto store = store::Store::open(file);
    store.pin(peer.device(), hex(peer.keys().public_key));
    store.insert_message({unanswered, peer.id(), protocol::Direction::outgoing, "unanswered",
                          1'700'000'000'000, protocol::MessageStatus::pending});
  }
  const uint16_t peer_port = peer.listen();
  AgentChild agent({"--data-dir", data.string(), "--no-mdns", "--http-port", "0", "--tcp-port", "0",
                    "--peer", peer.id() + "@127.0.0.1:" + std::to_string(peer_port)});
  ASSERT_TRUE(agent.ready_line()) << agent.err();
  ASSERT_TRUE(peer.accept(2s));
  peer.establish();
  bool sent = false;
  for (const auto until = Clock::now() + 5s; !sent && Clock::now() < until;) {
    const auto got = peer.receive(100ms);
    const auto* control = got.frame ? std::get_if<protocol::Control>(&*got.frame) : nullptr;
    const auto* chat = control ? std::get_if<protocol::Control::Chat>(control) : nullptr;
    sent = chat && chat->id == unanswered;
  }
  ASSERT_TRUE(sent) << "the pending chat goes out, and waits for its acknowledgement";
  const std::string acknowledged = protocol::new_uuid();
  peer.send(protocol::Control{protocol::Control::Chat{acknowledged, "hello", 1'700'000'000'000}});
  ASSERT_TRUE(peer.acknowledged(acknowledged));

  auto locker = store::Database::open(file);
  locker->execute("BEGIN EXCLUSIVE");
  peer.send(protocol::Control{protocol::Control::ChatAck{unanswered}});
  std::this_thread::sleep_for(200ms);
  agent.signal(SIGTERM);
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*status, 0) << agent.err();
  EXPECT_THAT(discovery_test::logs_of(data),
              ::testing::HasSubstr("WARN tavorin_agent: history could not be saved"));
  EXPECT_THAT(discovery_test::logs_of(data), ::testing::HasSubstr("database is locked"));
  locker->execute("ROLLBACK");
  locker.reset();

  auto store = store::Store::open(file);
  EXPECT_EQ(store.message(acknowledged).body, "hello");
  EXPECT_EQ(store.message(unanswered).status, protocol::MessageStatus::sending);
}

}  // namespace
}  // namespace network_test
