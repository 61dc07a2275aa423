// The local API between two in-process agents talking over loopback.
#include <string>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "agent/network/dial.hpp"
#include "agent/network/manual.hpp"
#include "api_fixture.hpp"
#include "protocol/json.hpp"

namespace api_test {
namespace {

using network_test::eventually;

// Builds the exact Peer record the device list should hold for `other` (platform "linux", the
// loopback address, other's TCP port and the given flags) and looks for its JSON as a substring of
// the list body. Any field that differs, the port included, makes it false rather than failing an
// assertion, so callers can poll it.
bool lists(ApiAgent& agent, const ApiAgent& other, bool online, bool paired) {
  protocol::Peer expected{
      other.id(), other.device().name, "linux", {"127.0.0.1"}, other.tcp_port(), online, paired};
  return agent.get("/api/v1/devices").body.find(protocol::to_json(expected)) != std::string::npos;
}

// Pins each side's key in the other, as a finished pairing would, and lets
// Alice's reconnect loop dial Bob; true once Alice lists him online.
bool connect_paired(ApiAgent& alice, ApiAgent& bob) {
  // Both keys are pinned before the reconnect loop starts, so the very first dial already meets a
  // paired device on each side.
  alice.trust(bob);
  bob.trust(alice);
  alice.observe(bob);
  // Only alice's loop is started here, so the connection is hers to open. The loop runs on her
  // executor with her shared state.
  network::start_reconnect(alice.runtime().executor(), alice.shared_state());
  // The result is whatever eventually gives for the listing check, which is why the tests ASSERT
  // on it before going on.
  return eventually([&] { return lists(alice, bob, true, true); });
}

TEST(ApiPeers, RevokingAConnectedDeviceAnswersOnceItsSessionHasEnded) {
  ApiLog log;
  ApiAgent alice(AgentOptions::peer("Alice"));
  ApiAgent bob(AgentOptions::peer("Bob"));
  ASSERT_TRUE(connect_paired(alice, bob));

  // DELETE on the pair route is the revocation; it is sent to the side that opened the session.
  const auto reply = alice.call("DELETE", "/api/v1/devices/" + bob.id() + "/pair");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Answered after the session's teardown: nothing of it is left.
  EXPECT_TRUE(alice.state().active.with_lock([](auto& m) { return m.empty(); }));
  // Both flags are expected false: offline because the session is gone, and unpaired because the
  // revocation dropped the pin.
  EXPECT_TRUE(lists(alice, bob, false, false));
  // Bob learns of the teardown over the network, on his own schedule, so his side is polled rather
  // than checked at once.
  EXPECT_TRUE(
      eventually([&] { return bob.state().active.with_lock([](auto& m) { return m.empty(); }); }));
  // Revoked for the rest of the run: the reconnect loop leaves it alone.
  EXPECT_TRUE(
      alice.state().revoked.with_read([&](const auto& set) { return set.contains(bob.id()); }));
}

// Only id, peer_id and code are copied from each item of the pairing list. Any other field stays
// default, so records built here can be compared on those three fields only.
std::vector<protocol::Pairing> attempts(ApiAgent& agent) {
  const auto list = protocol::json::parse(agent.get("/api/v1/pairings").body);
  std::vector<protocol::Pairing> out;
  for (const auto& item : list.items) {
    protocol::Pairing p;
    for (const auto& m : item.members) {
      if (m.key == "id") p.id = m.value.text;
      if (m.key == "peer_id") p.peer_id = m.value.text;
      if (m.key == "code") p.code = m.value.text;
    }
    out.push_back(p);
  }
  return out;
}

// Only the body is returned and the status is dropped. Callers therefore compare the body with the
// ok JSON.
std::string confirm(ApiAgent& agent, const std::string& attempt, bool accept) {
  return agent
      .call("POST", "/api/v1/pairings/" + attempt + "/confirm",
            accept ? R"({"accept":true})" : R"({"accept":false})")
      .body;
}

// Alice observes Bob as `--peer` would and starts a pairing through her API.
std::string start_pairing(ApiAgent& alice, ApiAgent& bob) {
  network::add_manual(alice.state(), bob.id() + "@127.0.0.1:" + std::to_string(bob.tcp_port()));
  const auto reply = alice.call("POST", "/api/v1/devices/" + bob.id() + "/pair");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The attempt id is taken from the first member of the answer's object, the same shape the
  // pairing tests check.
  return protocol::json::parse(reply.body).members.at(0).value.text;
}

TEST(ApiPeers, BothUsersApproveTheSameCodeAndTheDevicesArePaired) {
  ApiLog log;
  ApiAgent alice(AgentOptions::peer("Alice"));
  ApiAgent bob(AgentOptions::peer("Bob"));
  const std::string attempt = start_pairing(alice, bob);
  // Alice lists her attempt as soon as she starts it. Bob lists his only once her dial has reached
  // him, hence the wait for both.
  ASSERT_TRUE(eventually([&] { return attempts(alice).size() == 1 && attempts(bob).size() == 1; }));
  const auto mine = attempts(alice)[0];
  const auto theirs = attempts(bob)[0];
  EXPECT_EQ(mine.id, attempt);
  EXPECT_EQ(mine.peer_id, bob.id());
  EXPECT_EQ(theirs.peer_id, alice.id());
  // Both users must be shown the same code; this is what they compare before approving.
  EXPECT_EQ(mine.code, theirs.code);
  EXPECT_EQ(mine.code.size(), 11u);

  // Both sides must accept. One acceptance alone does not finish the pairing.
  EXPECT_EQ(confirm(alice, mine.id, true), R"({"ok":true})");
  EXPECT_EQ(confirm(bob, theirs.id, true), R"({"ok":true})");
  ASSERT_TRUE(eventually([&] {
    return alice.get("/api/v1/devices").body.find(R"("online":true,"paired":true)") !=
               std::string::npos &&
           bob.get("/api/v1/devices").body.find(R"("online":true,"paired":true)") !=
               std::string::npos;
  }));
  // Finished attempts are removed from both lists.
  EXPECT_TRUE(eventually([&] { return attempts(alice).empty() && attempts(bob).empty(); }));
  // The list shows a device online as soon as it is seen, before its session is
  // registered; until then the answer is "connection attempt already in progress".
  EXPECT_TRUE(eventually([&] {
    return alice.state().active.with_lock([&](const auto& map) { return map.contains(bob.id()); });
  }));
  // Once the session is registered, a second pair request is refused as already connected rather
  // than started again.
  const auto again = alice.call("POST", "/api/v1/devices/" + bob.id() + "/pair");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, http::error_json("device is already connected"));
  // A pairing that succeeds writes no "connection ended" line. That line is kept for failures and
  // declines.
  EXPECT_TRUE(log.matching({"pairing connection ended"}).empty());
}

TEST(ApiPeers, ADeclinedPairingIsReportedToTheUserWhoStartedIt) {
  ApiLog log;
  ApiAgent alice(AgentOptions::peer("Alice"));
  ApiAgent bob(AgentOptions::peer("Bob"));
  start_pairing(alice, bob);
  ASSERT_TRUE(eventually([&] { return attempts(bob).size() == 1; }));
  // Bob declines. The answer to his own confirm call is still ok; the refusal reaches alice over
  // the connection.
  EXPECT_EQ(confirm(bob, attempts(bob)[0].id, false), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return attempts(alice).empty() && attempts(bob).empty(); }));
  // An empty dialing map shows alice's dial has ended, so the warning checked next has had time to
  // be written.
  EXPECT_TRUE(eventually(
      [&] { return alice.state().dialing.with_lock([](auto& m) { return m.empty(); }); }));
  const auto warnings =
      log.matching({"WARN", "tavorin_agent::http", "pairing connection ended", "pairing declined"});
  // Exactly one warning is expected, and it names the decline as the reason the connection ended.
  EXPECT_EQ(warnings.size(), 1u);
  // A declined attempt pins nothing, so no device is listed as paired.
  EXPECT_FALSE(alice.get("/api/v1/devices").body.find(R"("paired":true)") != std::string::npos);
}

TEST(ApiPeers, AMessagePostedOnOneAgentArrivesOnTheOther) {
  ApiLog log;
  ApiAgent alice(AgentOptions::peer("Alice"));
  ApiAgent bob(AgentOptions::peer("Bob"));
  ASSERT_TRUE(connect_paired(alice, bob));

  // The body has a leading and a trailing space; the receiver must store it verbatim, untrimmed.
  const auto reply = alice.call("POST", "/api/v1/messages",
                                R"({"peer_id":")" + bob.id() + R"(","body":" hello Bob "})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto sent = protocol::from_json<protocol::Message>(reply.body);
  // On the sender the answer comes before delivery, so the message starts out pending.
  EXPECT_EQ(sent.status, protocol::MessageStatus::pending);
  ASSERT_TRUE(eventually([&] { return bob.state().store.messages(alice.id()).size() == 1; }));
  const auto received = bob.state().store.messages(alice.id())[0];
  EXPECT_EQ(received.id, sent.id);
  EXPECT_EQ(received.body, " hello Bob ");
  EXPECT_EQ(received.direction, protocol::Direction::incoming);
  // The receiver records the incoming copy as sent under the same id the sender was given.
  EXPECT_EQ(received.status, protocol::MessageStatus::sent);
  // The receiver's message list is exactly the serialized stored record, with no other fields
  // added.
  EXPECT_EQ(bob.get("/api/v1/messages?peer_id=" + alice.id()).body,
            protocol::to_json_list(std::vector{received}));
  // The local copy is set to sent so it can be compared whole with alice's list once she learns of
  // the delivery.
  sent.status = protocol::MessageStatus::sent;
  EXPECT_TRUE(eventually([&] {
    return alice.get("/api/v1/messages?peer_id=" + bob.id()).body ==
           protocol::to_json_list(std::vector{sent});
  }));
}

}  // namespace
}  // namespace api_test
