// The agent executable with peers: it dials a --peer device it trusts at once,
// and ends cleanly on SIGTERM whatever stage its peer connections are in.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "main/agent_child.hpp"
#include "network/support.hpp"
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

}  // namespace
}  // namespace network_test
