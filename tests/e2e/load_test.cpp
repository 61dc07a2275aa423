// One real agent under many peers at once: 64 authenticated sessions from
// scripted peers it trusts, each sending 100 messages, while its API answers;
// the 65th session is refused.
#include <stdlib.h>

#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "main/temp_dir.hpp"
#include "network/support.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "store/store.hpp"

namespace e2e {
namespace {

constexpr int kSessions = 64;
constexpr int kMessages = 100;

TEST(Load, SixtyFourSessionsOfAHundredMessagesAreStoredOnceAndTheNextIsRefused) {
  ::setenv("TAVORIN_LOG", "tavorin_agent=debug", 1);
  TempDir root("tavorin-e2e-load");
  Agent hub(root.path(), "hub");
  hub.start();
  // The first start and stop leave a data directory with its database; the store is then opened
  // while no agent runs.
  hub.stop();
  std::vector<std::unique_ptr<network_test::RawPeer>> peers;
  {
    auto store = store::Store::open(hub.data_dir() / "tavorin.sqlite3");
    // `<=` makes 65 peers: indexes 0 to 63 get sessions, and index 64 is the one to be refused.
    for (int i = 0; i <= kSessions; ++i) {
      peers.push_back(std::make_unique<network_test::RawPeer>());
      // Pinning each peer's device to the hex of its public key makes all 65 peers trusted by the
      // hub.
      store.pin(peers.back()->device(), network_test::hex(peers.back()->keys().public_key));
    }
  }
  hub.start();

  for (int i = 0; i < kSessions; ++i) {
    // `dial` gives nothing back when it succeeds, so the assertion holds on success.
    ASSERT_FALSE(peers[i]->dial(hub.tcp_port())) << i;
    peers[i]->establish();
    // `establish` reports through gtest failures, so a fatal one is checked after every session.
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << i;
  }
  // One more trusted peer: its handshake and Hello pass, its session is refused.
  auto& extra = *peers[kSessions];
  ASSERT_FALSE(extra.dial(hub.tcp_port()));
  extra.hello();
  EXPECT_TRUE(extra.ends(10s));

  // Each peer's ids are compared with both its acks and the hub's stored messages.
  std::map<std::string, std::set<std::string>> sent;  // peer -> message ids
  for (int i = 0; i < kSessions; ++i) {
    for (int m = 0; m < kMessages; ++m) {
      const std::string id = protocol::new_uuid();
      sent[peers[i]->id()].insert(id);
      peers[i]->send(protocol::Control{
          protocol::Control::Chat{id, "message " + std::to_string(m), protocol::now_ms()}});
    }
    // The API answers while the sessions pour in.
    EXPECT_EQ(hub.get("/api/v1/health").status, 200);
  }
  for (int i = 0; i < kSessions; ++i) {
    std::set<std::string> acked;
    // Each peer gets its own 120 s from the moment its turn starts.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (acked.size() < sent[peers[i]->id()].size() &&
           std::chrono::steady_clock::now() < deadline) {
      const auto got = peers[i]->receive(5s);
      ASSERT_FALSE(got.error) << *got.error;
      // A receive that timed out brings no frame and is retried until the deadline.
      if (!got.frame) continue;
      const auto* control = std::get_if<protocol::Control>(&*got.frame);
      if (!control) continue;
      if (const auto* ack = std::get_if<protocol::Control::ChatAck>(control)) acked.insert(ack->id);
    }
    EXPECT_EQ(acked, sent[peers[i]->id()]) << i;
  }
  for (int i = 0; i < kSessions; ++i) {
    // A multiset keeps duplicates, so the size check catches a message stored twice, while the set
    // comparison checks which ids are there.
    std::multiset<std::string> held;
    for (const auto& m : hub.messages(peers[i]->id())) held.insert(m.id);
    EXPECT_EQ(std::set<std::string>(held.begin(), held.end()), sent[peers[i]->id()]);
    EXPECT_EQ(held.size(), static_cast<std::size_t>(kMessages));
  }
  // The refusal of the 65th session is seen only in the hub's logs.
  EXPECT_NE(logs_of(hub.data_dir()).find("too many authenticated sessions"), std::string::npos);
}

}  // namespace
}  // namespace e2e
