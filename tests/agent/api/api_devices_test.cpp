// The device list, the pairing attempts, the user's decision and revocation
// through the local API. Pairing with a real peer is in api_pairing_test.cpp.
#include <poll.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace api_test {
namespace {

// The body of every successful confirm and revoke answer.
const std::string kOk = R"({"ok":true})";

// Builds a Peer with its fields in list order: device, addresses, port, online, paired.
protocol::Peer listed(const protocol::Device& d, std::vector<std::string> addresses,
                      std::uint16_t port, bool online, bool paired) {
  return {d.id, d.name, d.platform, std::move(addresses), port, online, paired};
}

// The expected order is by name bytes: "Mac" < "Mac mini" < "Seen name" < "Zed" (uppercase
// 0x4D–0x5A) < "alpha" (0x61) < "Álvaro" (0xC3 0x81).
TEST(ApiDevices, ListMergesObservationsTrustAndSessionsSortedByNameBytes) {
  ApiLog log;
  ApiAgent agent;
  const auto trusted = peer('1', "Mac mini");
  const auto revoked = peer('2', "Mac");
  const auto observed = peer('3', "alpha");
  const auto observed_paired = peer('4', "\u00c1lvaro");
  const auto live = peer('5', "Zed");
  const auto both = peer('6', "Stored name");
  agent.trust(trusted);
  agent.trust(revoked, true);
  agent.observe(observed, {"192.168.1.20", "10.0.0.7"}, 40001, false, false);
  // This device is not trusted, yet its own paired flag stays true in the list.
  agent.observe(observed_paired, {"192.168.1.21"}, 40002, true, true);
  agent.trust(live);
  // Trusted as "Stored name" but observed as "Seen name" on macos: the list shows the observed
  // name, platform and address, with paired taken from trust.
  agent.trust({both.id, both.name, both.platform});
  agent.observe({both.id, "Seen name", "macos"}, {"192.168.1.22"}, 40003, false, false);
  // The session is kept alive for the whole test, and its entry makes "Zed" online.
  const auto session = register_session(agent.state(), live.id);

  const std::vector<protocol::Peer> expected = {
      listed(revoked, {}, 0, false, false),  // trust record revoked
      listed(trusted, {}, 0, false, true),   // trust only: stored name, no address
      listed({both.id, "Seen name", "macos"}, {"192.168.1.22"}, 40003, false, true),
      listed(live, {}, 0, true, true),  // online through its session
      listed(observed, {"192.168.1.20", "10.0.0.7"}, 40001, false, false),
      listed(observed_paired, {"192.168.1.21"}, 40002, true, true),  // keeps its paired
  };
  const auto reply = agent.get("/api/v1/devices");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, protocol::to_json_list(expected));
  EXPECT_EQ(agent.notices(), 0u);
}

TEST(ApiDevices, AnUnreadableTrustRecordFailsTheWholeList) {
  ApiLog log;
  ApiAgent agent;
  agent.trust(peer('1', "Good"));
  agent.trust(peer('2', "Broken"));
  // Breaks the JSON of the second trust row, so reading trusts throws.
  agent.state().store.run([](store::Session& s) {
    s.db().execute(
        ("UPDATE trust SET value='{\"device\":' WHERE id='" + device_id('2') + "'").c_str());
  });
  std::string store_error;
  try {
    agent.state().store.trusts();
  } catch (const tavorin::Error& e) {
    store_error = e.message();
  }
  ASSERT_FALSE(store_error.empty());
  const auto reply = agent.get("/api/v1/devices");
  // One broken row fails the whole list; "Good" is not answered on its own.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, http::error_json(store_error));
}

class ApiConfirm : public ::testing::Test {
 protected:
  // Registers an attempt as the pairing flow does and keeps its decision receiver.
  runtime::Receiver<bool> attempt(const std::string& id, std::int64_t expires_at) {
    // Capacity 2 is why at most two decisions reach an attempt; a third finds the channel full.
    auto [tx, rx] = runtime::make_channel<bool>(2);
    state::PairAttempt a{{id, device_id('7'), "Peer", "01234 56789", false, false, expires_at},
                         std::move(tx)};
    // Replaces any attempt that already has this id.
    agent.state().pairings.with_lock([&](auto& map) { map.insert_or_assign(id, std::move(a)); });
    // The caller holds the receiver; once it is dropped, the channel counts as closed.
    return std::move(rx);
  }
  http::test::Reply confirm(const std::string& id, const std::string& body) {
    return agent.call("POST", "/api/v1/pairings/" + id + "/confirm", body);
  }

  ApiLog log;
  ApiAgent agent;
};

TEST_F(ApiConfirm, DeliversAtMostTwoDecisionsToAWaitingAttempt) {
  const auto later = protocol::now_ms() + 60'000;
  const std::string open_id = protocol::new_uuid();
  const std::string closed_id = protocol::new_uuid();
  const std::string expired_id = protocol::new_uuid();
  auto decisions = attempt(open_id, later);
  { auto dropped = attempt(closed_id, later); }
  // Expired one millisecond ago.
  auto expired = attempt(expired_id, protocol::now_ms() - 1);

  EXPECT_EQ(agent.get("/api/v1/pairings").body.front(), '[');
  const std::string not_awaiting = http::error_json("pairing is no longer awaiting confirmation");
  struct Case {
    std::string label;
    std::string id;
    std::string body;
    int status;
    std::string answer;
  };
  // The body [false] is taken as a decision of false, as the try_recv checks below show. The 422
  // case uses an id that is not a UUID, so the body is judged before any look-up.
  const std::vector<Case> cases = {
      {"first decision", open_id, R"({"accept":true})", 200, kOk},
      {"second decision", open_id, R"([false])", 200, kOk},
      {"third, nobody took the first two", open_id, R"({"accept":true})", 400, not_awaiting},
      {"pairing gone", closed_id, R"({"accept":true})", 400, not_awaiting},
      {"past its expiry", expired_id, R"({"accept":true})", 400,
       http::error_json("pairing expired")},
      {"unknown", protocol::new_uuid(), R"({"accept":true})", 400,
       http::error_json("pairing expired or disconnected")},
      {"body read before the look-up", "unknown", R"({"accept":"yes"})", 422,
       R"({"error":"request rejected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = confirm(c.id, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // Decisions arrive in the order sent, and nothing follows the two that fit.
  EXPECT_EQ(decisions.try_recv(), true);
  EXPECT_EQ(decisions.try_recv(), false);
  EXPECT_EQ(decisions.try_recv(), std::nullopt);
  EXPECT_EQ(expired.try_recv(), std::nullopt);
  EXPECT_EQ(agent.notices(), 0u);
  // The refusal of the channel is kept under the answered message.
  for (const char* cause : {"full", "closed"}) {
    EXPECT_EQ(log.matching({"DEBUG", "API request failed",
                            std::string("pairing is no longer awaiting confirmation: decision "
                                        "channel is ") +
                                cause})
                  .size(),
              1u)
        << cause;
  }
}

TEST_F(ApiConfirm, PairingsListsTheAttemptsAsRecorded) {
  EXPECT_EQ(agent.get("/api/v1/pairings").body, "[]");
  const std::string id = protocol::new_uuid();
  // The receiver is kept, and the attempt is listed with expires_at 1234 as recorded, long past as
  // that time is.
  auto rx = attempt(id, 1234);
  const protocol::Pairing expected{id, device_id('7'), "Peer", "01234 56789", false, false, 1234};
  const auto reply = agent.get("/api/v1/pairings");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, protocol::to_json_list(std::vector{expected}));
}

TEST(ApiRevoke, AnswersOnlyOnceTheDevicesSessionHasEnded) {
  ApiLog log;
  ApiAgent agent;
  const auto device = peer('1', "Paired");
  agent.trust(device);
  auto session = register_session(agent.state(), device.id);

  // A raw client, so the reply can be checked for before the session ends.
  Client client(agent.port());
  client.send(agent.request("DELETE", "/api/v1/devices/" + device.id + "/pair"));
  // The revocation told the session to close; it has not ended yet, so no answer.
  EXPECT_TRUE(agent.runtime().run(session.close.wait_for([](bool v) { return v; })));
  pollfd p{client.fd(), POLLIN, 0};
  // A poll that times out after 100 ms returns 0: no reply bytes have arrived yet.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  // Setting alive to true on the fake session is what lets the pending reply go out.
  session.alive.send(true);
  const auto reply = client.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kOk);
  EXPECT_EQ(agent.notices(), 1u);
  // After the revocation, the device is listed as neither paired nor online.
  EXPECT_EQ(agent.get("/api/v1/devices").body,
            protocol::to_json_list(std::vector{listed(device, {}, 0, false, false)}));
}

TEST(ApiRevoke, AnUnpairedDeviceIsRefusedYetRevokedForThisRun) {
  ApiLog log;
  ApiAgent agent;
  struct Case {
    std::string segment;  // as sent in the path
    std::string revoked;  // as recorded
  };
  // The path segment is percent-decoded and recorded in the revoked set without any check that it
  // is an id.
  const std::vector<Case> cases = {
      {device_id('9'), device_id('9')},
      {"NOT-AN-ID%20x", "NOT-AN-ID x"},  // handed on decoded, unvalidated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    const auto reply = agent.call("DELETE", "/api/v1/devices/" + c.segment + "/pair");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, http::error_json("device is not paired"));
    EXPECT_TRUE(
        agent.state().revoked.with_read([&](const auto& set) { return set.contains(c.revoked); }));
  }
  EXPECT_EQ(agent.notices(), 0u);
}

}  // namespace
}  // namespace api_test
