// The local API between two in-process agents talking over loopback.
#include <string>

#include <gtest/gtest.h>

#include "agent/network/dial.hpp"
#include "api_fixture.hpp"

namespace api_test {
namespace {

using network_test::eventually;

bool lists(ApiAgent& agent, const ApiAgent& other, bool online, bool paired) {
  protocol::Peer expected{
      other.id(), other.device().name, "linux", {"127.0.0.1"}, other.tcp_port(), online, paired};
  return agent.get("/api/v1/devices").body.find(protocol::to_json(expected)) != std::string::npos;
}

TEST(ApiPeers, RevokingAConnectedDeviceAnswersOnceItsSessionHasEnded) {
  ApiLog log;
  ApiAgent alice(AgentOptions::peer("Alice"));
  ApiAgent bob(AgentOptions::peer("Bob"));
  alice.trust(bob);
  bob.trust(alice);
  alice.observe(bob);
  network::start_reconnect(alice.runtime().executor(), alice.shared_state());
  ASSERT_TRUE(eventually([&] { return lists(alice, bob, true, true); }));

  const auto reply = alice.call("DELETE", "/api/v1/devices/" + bob.id() + "/pair");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Answered after the session's teardown: nothing of it is left.
  EXPECT_TRUE(alice.state().active.with_lock([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(lists(alice, bob, false, false));
  EXPECT_TRUE(
      eventually([&] { return bob.state().active.with_lock([](auto& m) { return m.empty(); }); }));
  // Revoked for the rest of the run: the reconnect loop leaves it alone.
  EXPECT_TRUE(
      alice.state().revoked.with_read([&](const auto& set) { return set.contains(bob.id()); }));
}

}  // namespace
}  // namespace api_test
