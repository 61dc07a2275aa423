// Starting a pairing through the local API: the checks before the grant, and
// the dial that runs on after the answer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "protocol/ids.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"
#include "runtime/watch.hpp"

namespace api_test {
namespace {

std::string pair_path(const std::string& id) {
  return "/api/v1/devices/" + id + "/pair";
}

// A loopback port that nobody listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(ApiPair, ChecksRefuseBeforeAnyGrant) {
  ApiLog log;
  ApiAgent agent;
  const auto connected = peer('1', "Connected");
  const auto unseen = peer('2', "Unseen");
  const auto dialing = peer('3', "Dialing");
  agent.observe(connected);
  register_session(agent.state(), connected.id);
  register_session(agent.state(), unseen.id);  // connected wins over unobserved
  agent.observe(dialing);
  agent.state().dialing.with_lock([&](auto& map) { map.insert_or_assign(dialing.id, true); });
  struct Case {
    std::string label;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"upper-case hex", std::string(64, 'A'), "invalid device ID"},
      {"63 digits", std::string(63, 'a'), "invalid device ID"},
      {"a live session", connected.id, "device is already connected"},
      {"a session, no observation", unseen.id, "device is already connected"},
      {"no observation", device_id('4'), "device address is unavailable"},
      {"a dial in progress", dialing.id, "connection attempt already in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = agent.call("POST", pair_path(c.id));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, http::error_json(c.error));
  }
  EXPECT_TRUE(agent.state().grants.snapshot().empty());
  EXPECT_EQ(agent.notices(), 0u);
}

// The answer comes at once; the dial's failure reaches the user through the log
// and one notice, while the grant and the lifted revocation stay.
TEST(ApiPair, AFailedDialIsReportedAfterTheAnswer) {
  ApiLog log;
  ApiAgent agent;
  const auto device = peer('5', "Gone");
  agent.observe(device, {"127.0.0.1"}, closed_port());
  agent.state().revoked.with_lock([&](auto& set) { set.insert(device.id); });

  const auto before = protocol::now_ms();
  const auto reply = agent.call("POST", pair_path(device.id));
  const auto after = protocol::now_ms();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto parsed = protocol::json::parse(reply.body);
  ASSERT_EQ(parsed.members.size(), 1u);
  EXPECT_EQ(parsed.members[0].key, "id");
  const std::string attempt = parsed.members[0].value.text;
  EXPECT_TRUE(protocol::uuid_from_text(attempt));

  ASSERT_TRUE(agent.wait_notices(1));
  const auto grants = agent.state().grants.snapshot();
  ASSERT_EQ(grants.count(device.id), 1u);
  EXPECT_EQ(grants.at(device.id).attempt, attempt);
  EXPECT_GE(grants.at(device.id).expires_at, before + 120'000);
  EXPECT_LE(grants.at(device.id).expires_at, after + 120'000);
  EXPECT_FALSE(
      agent.state().revoked.with_read([&](const auto& set) { return set.contains(device.id); }));
  EXPECT_TRUE(agent.state().pairings.snapshot().empty());
  EXPECT_EQ(log.matching({"WARN", "tavorin_agent::http", "pairing connection ended",
                          "Connection refused"})
                .size(),
            1u);
  EXPECT_EQ(agent.notices(), 0u);  // exactly one
}

// A page can start attempt after attempt at a device that refuses each one at
// once: the first failure is written, the others summed.
TEST(ApiPair, RepeatedFailedDialsAreSummed) {
  ApiLog log;
  ApiAgent agent;
  const auto device = peer('6', "Refusing");
  agent.observe(device, {"127.0.0.1"}, closed_port());
  constexpr int kAttempts = 10;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kAttempts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(agent.call("POST", pair_path(device.id)).status, 200);
    ASSERT_TRUE(agent.wait_notices(1));  // the dial ended
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  const auto lines = log.matching({"WARN", "pairing connection ended", "Connection refused"});
  ASSERT_FALSE(lines.empty());
  // A line a second at most after the first, and every failure counted.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
  EXPECT_THAT(lines[0], testing::EndsWith(" failures=1\n"));
  int failures = 0;
  for (const auto& line : lines) {
    const auto at = line.find(" failures=");
    failures += at == std::string::npos ? 0 : std::stoi(line.substr(at + 10));
  }
  EXPECT_EQ(failures, kAttempts);
}

}  // namespace
}  // namespace api_test
