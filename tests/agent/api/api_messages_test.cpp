// Reading, sending and retrying text messages through the local API.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace api_test {
namespace {

using protocol::Direction;
using protocol::MessageStatus;

const std::string kRejected = R"({"error":"request rejected"})";
const std::string kBadLength = http::error_json("message must contain 1 to 16384 UTF-8 bytes");

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string send_body(const std::string& peer_id, const std::string& text) {
  return R"({"peer_id":)" + json_text(peer_id) + R"(,"body":)" + json_text(text) + "}";
}

class ApiMessages : public ::testing::Test {
 protected:
  ApiMessages() {
    agent.trust(paired);
    agent.trust(revoked, true);
  }

  protocol::Message seed(const protocol::Device& device, Direction direction, MessageStatus status,
                         std::string text = "hello") {
    protocol::Message m{protocol::new_uuid(), device.id, direction, std::move(text), 1'000, status};
    agent.state().store.insert_message(m);
    return m;
  }

  ApiLog log;
  ApiAgent agent;
  const protocol::Device paired = peer('a', "Paired");
  const protocol::Device revoked = peer('b', "Revoked");
  const protocol::Device stranger = peer('c', "Stranger");
};

TEST_F(ApiMessages, SendValidatesLengthTrustAndTheEncodedRecord) {
  struct Case {
    std::string label;
    std::string peer_id;
    std::string text;
    std::optional<std::string> error;  // nothing: stored
  };
  const std::string padded = " " + std::string(16'382, 'x') + "\n";
  const std::vector<Case> cases = {
      {"blanks and line breaks only", paired.id, " \r\n\t\u3000\n", kBadLength},
      {"16385 bytes ending in a space", paired.id, std::string(16'384, 'x') + " ", kBadLength},
      {"16384 bytes with padding", paired.id, padded, std::nullopt},
      {"one character", paired.id, "\u00e9", std::nullopt},
      {"11000 escaped controls", paired.id, repeat("\u0001", 11'000),
       http::error_json("record exceeds Noise maximum")},
      {"never paired", stranger.id, "hi", http::error_json("device is not paired")},
      {"revoked", revoked.id, "hi", http::error_json("device is revoked")},
      {"not a device id", std::string(4096, 'z'), "hi", http::error_json("device is not paired")},
      {"an id in capitals", std::string(64, 'A'), "hi", http::error_json("device is not paired")},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = agent.call("POST", "/api/v1/messages", send_body(c.peer_id, c.text));
    EXPECT_EQ(agent.notices(), c.error ? 0u : 1u);
    EXPECT_EQ(agent.wakes(), c.error ? 0u : 1u);
    if (c.error) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, *c.error);
    } else {
      ++stored;
      ASSERT_EQ(reply.status, 200) << reply.body;
      const auto answered = protocol::from_json<protocol::Message>(reply.body);
      EXPECT_EQ(reply.body, protocol::to_json(answered));
      EXPECT_TRUE(protocol::uuid_from_text(answered.id));
      EXPECT_EQ(answered.peer_id, c.peer_id);
      EXPECT_EQ(answered.direction, Direction::outgoing);
      EXPECT_EQ(answered.status, MessageStatus::pending);
      EXPECT_EQ(answered.body, c.text);  // untrimmed
      EXPECT_GT(answered.created_at, 0);
      EXPECT_EQ(agent.state().store.message(answered.id), answered);
    }
    // No gate is made for an id that no device can have.
    if (!protocol::valid_id(c.peer_id)) {
      EXPECT_FALSE(agent.state().gates.snapshot().contains(c.peer_id));
    }
    for (const auto* device : {&paired, &revoked, &stranger}) {
      EXPECT_EQ(agent.state().store.messages(device->id).size(), device == &paired ? stored : 0u);
    }
  }
  // The listing shows what was stored, in stored order.
  const auto listed = agent.get("/api/v1/messages?peer_id=" + paired.id);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, protocol::to_json_list(agent.state().store.messages(paired.id)));
}

// At 100,000 stored messages a new one is still taken while a finished one is
// there to make room, with one notice and one INFO line of its own that holds no
// text; with only unsent ones stored it is refused as before.
TEST_F(ApiMessages, AtTheHistoryLimitTheOldestFinishedMessageMakesRoom) {
  const auto oldest = seed(paired, Direction::outgoing, MessageStatus::sent, "private words");
  const auto unsent = protocol::to_json(protocol::Message{
      "", revoked.id, Direction::outgoing, "hello", 1'000, MessageStatus::pending});
  const std::string json = "{\"id\":\"bulk'||i||'\"" + unsent.substr(8);  // {"id":"" replaced
  agent.state().store.run([&](store::Session& s) {
    s.db().execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                    "i<99999) INSERT INTO messages SELECT 'bulk'||i, '" +
                    revoked.id + "', '" + json + "' FROM n; COMMIT;")
                       .c_str());
  });

  const auto sent = agent.call("POST", "/api/v1/messages", send_body(paired.id, "hi"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(agent.notices(), 2u);
  const auto listed = agent.state().store.messages(paired.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].id, oldest.id);
  EXPECT_EQ(log.matching({"INFO", "oldest finished history removed", "messages", "rows=1"}).size(),
            1u);
  EXPECT_TRUE(log.matching({"private words"}).empty());

  const auto refused = agent.call("POST", "/api/v1/messages", send_body(paired.id, "again"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, http::error_json("message history limit reached"));
  EXPECT_EQ(agent.notices(), 0u);
}

TEST_F(ApiMessages, RetrySetsFailedOrPendingOutgoingMessagesPendingAgain) {
  const auto failed = seed(paired, Direction::outgoing, MessageStatus::failed);
  const auto pending = seed(paired, Direction::outgoing, MessageStatus::pending);
  const auto sending = seed(paired, Direction::outgoing, MessageStatus::sending);
  const auto sent = seed(paired, Direction::outgoing, MessageStatus::sent);
  const auto incoming = seed(paired, Direction::incoming, MessageStatus::sent);
  const auto too_long =
      seed(paired, Direction::outgoing, MessageStatus::failed, repeat("\u0001", 11'000));
  const auto of_revoked = seed(revoked, Direction::outgoing, MessageStatus::failed);
  const auto of_stranger = seed(stranger, Direction::outgoing, MessageStatus::failed);
  const std::string cannot = http::error_json("message cannot be retried");
  struct Case {
    std::string label;
    std::string id;
    std::optional<std::string> error;  // nothing: pending afterwards
  };
  const std::vector<Case> cases = {
      {"failed", failed.id, std::nullopt},
      {"failed, again while pending", failed.id, std::nullopt},
      {"pending", pending.id, std::nullopt},
      {"sending", sending.id, cannot},
      {"sent", sent.id, cannot},
      {"incoming", incoming.id, cannot},
      {"record too large", too_long.id, http::error_json("record exceeds Noise maximum")},
      {"peer revoked", of_revoked.id, http::error_json("device is revoked")},
      {"peer never paired", of_stranger.id, http::error_json("device is not paired")},
      {"unknown", protocol::new_uuid(), http::error_json("message not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<protocol::Message> before;
    try {
      before = agent.state().store.message(c.id);
    } catch (const tavorin::Error&) {
    }
    const auto reply = agent.call("POST", "/api/v1/messages/" + c.id + "/retry");
    EXPECT_EQ(reply.status, c.error ? 400 : 200);
    EXPECT_EQ(reply.body, c.error ? *c.error : R"({"ok":true})");
    EXPECT_EQ(agent.notices(), c.error ? 0u : 1u);
    EXPECT_EQ(agent.wakes(), c.error ? 0u : 1u);
    if (!before) continue;
    auto expected = *before;
    if (!c.error) expected.status = MessageStatus::pending;  // same id, body and created_at
    EXPECT_EQ(agent.state().store.message(c.id), expected);
  }
}

TEST_F(ApiMessages, ListTakesExactlyOnePeerIdFromTheQuery) {
  const protocol::Device spaced{"a b", "Spaced", "linux"};
  const auto message = seed(spaced, Direction::incoming, MessageStatus::sent);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?peer_id=x", 200, "[]"},
      {"?peer_id=" + paired.id, 200, "[]"},
      {"?peer_id=a+b", 200, "[" + protocol::to_json(message) + "]"},
      {"?peer_id=a%20b&other=1", 200, "[" + protocol::to_json(message) + "]"},
      {"", 400, kRejected},
      {"?other=1", 400, kRejected},
      {"?peer_id=x&peer_id=y", 400, kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = agent.get("/api/v1/messages" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace api_test
