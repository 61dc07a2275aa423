/*
 * Tests for turning an "id@ip:port" value into a manual peer observation and for the
 * socket-address parser it relies on. A table of malformed values checks the exact error text of
 * each refusal and that none of them adds an observation. A valid value must add one observation
 * that is online and unpaired, with a placeholder name and platform. A second value for the same
 * id replaces the first observation outright, leaving other ids' entries in place.
 */
#include "agent/network/manual.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/network/address.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "state/fixture.hpp"

namespace {

using namespace state_test;

// Returns the message of the tavorin::Error that add_manual throws, or an empty string when it
// accepts the value; any other exception escapes and fails the test.
std::string error_of(state::State& s, std::string_view value) {
  try {
    network::add_manual(s, value);
  } catch (const tavorin::Error& e) {
    return e.message();
  }
  return "";
}

TEST(AddManual, RefusesMalformedValues) {
  Fixture f;
  const std::string id = device_id('a');
  struct Row {
    std::string value;
    const char* error;
  };
  // The ID must be exactly 64 lowercase characters: 64 upper-case 'A's and 63 lower-case 'a's are
  // both refused as invalid IDs.
  const std::vector<Row> table = {
      {"", "--peer requires id@ip:port"},
      {id + "192.168.1.2:38762", "--peer requires id@ip:port"},
      {"@192.168.1.2:38762", "invalid peer ID"},
      {std::string(64, 'A') + "@192.168.1.2:38762", "invalid peer ID"},
      {std::string(63, 'a') + "@192.168.1.2:38762", "invalid peer ID"},
      // Split at the first "@": the rest is the address.
      {id + "@@192.168.1.2:38762", "invalid socket address syntax"},
      {id + "@", "invalid socket address syntax"},
      {id + "@192.168.1.2", "invalid socket address syntax"},
      {id + "@192.168.1.2:", "invalid socket address syntax"},
      {id + "@192.168.1.2:65536", "invalid socket address syntax"},
      {id + "@192.168.1.2:-1", "invalid socket address syntax"},
      {id + "@192.168.1.2:+80", "invalid socket address syntax"},
      {id + "@192.168.1.2:80 ", "invalid socket address syntax"},
      {id + "@192.168.1:80", "invalid socket address syntax"},
      {id + "@192.168.1.256:80", "invalid socket address syntax"},
      {id + "@localhost:80", "invalid socket address syntax"},
      {id + "@:80", "invalid socket address syntax"},
      {id + "@fe80::1:80", "invalid socket address syntax"},
      {id + "@[fe80::1]", "invalid socket address syntax"},
      {id + "@[fe80::1]80", "invalid socket address syntax"},
      {id + "@[fe80::1%1]:80", "invalid socket address syntax"},
      {id + "@[192.168.1.2]:80", "invalid socket address syntax"},
      {id + "@[]:80", "invalid socket address syntax"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(error_of(*f.state, row.value), row.error);
  }
  // Checked after the whole table, so none of the refused rows may have inserted anything.
  EXPECT_TRUE(f.state->observations.snapshot().empty()) << "a refused value inserts nothing";
}

TEST(AddManual, InsertsAnOnlineUnpairedObservation) {
  Fixture f;
  auto& s = *f.state;
  // The id starts with distinct hex digits, so its first eight characters give the placeholder
  // name "Device 01234567".
  const std::string id = "0123456789abcdef" + std::string(48, 'c');
  // Taken before and after the call, these bound the last_seen that add_manual stamps.
  const auto before = protocol::now_ms();
  network::add_manual(s, id + "@192.168.1.20:38762");
  const auto after = protocol::now_ms();

  auto map = s.observations.snapshot();
  ASSERT_EQ(map.size(), 1u);
  const auto& seen = map.at(id);
  EXPECT_EQ(seen.device, (protocol::Device{id, "Device 01234567", "unknown"}));
  EXPECT_EQ(seen.addresses, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(seen.port, 38762);
  EXPECT_TRUE(seen.online);
  EXPECT_FALSE(seen.paired);
  EXPECT_GE(seen.last_seen, before);
  EXPECT_LE(seen.last_seen, after);
}

TEST(AddManual, ReplacesAnEarlierObservationOfTheSameId) {
  Fixture f;
  auto& s = *f.state;
  const std::string id = device_id('b');
  // Seeds an observation with a real name and other flags, all of which add_manual must overwrite.
  s.observations.with_lock([&](auto& map) {
    map.insert_or_assign(
        id, state::Observation{{id, "Laptop", "macos"}, {"10.0.0.1"}, 1, false, true, 5});
  });
  // Upper-case, uncompressed IPv6 and port 0 are accepted; the stored address is the shortest form
  // without brackets.
  network::add_manual(s, id + "@[FE80:0:0:0:0:0:0:1]:0");
  network::add_manual(s, device_id('c') + "@10.0.0.9:38762");
  auto map = s.observations.snapshot();
  ASSERT_EQ(map.size(), 2u);
  const auto& seen = map.at(id);
  EXPECT_EQ(seen.device.name, "Device bbbbbbbb");
  EXPECT_EQ(seen.addresses, std::vector<std::string>{"fe80::1"}) << "shortest text, no brackets";
  EXPECT_EQ(seen.port, 0);
  EXPECT_TRUE(seen.online);
  EXPECT_FALSE(seen.paired);
}

TEST(SocketAddress, ParsesIpv4AndBracketedIpv6) {
  auto v4 = network::parse_socket_address("127.0.0.1:65535");
  EXPECT_EQ(v4.ip.to_string(), "127.0.0.1");
  EXPECT_EQ(v4.port, 65535);
  // An IPv4-mapped address inside brackets still parses as IPv6.
  auto v6 = network::parse_socket_address("[::ffff:10.0.0.1]:1");
  EXPECT_TRUE(v6.ip.is_v6());
  EXPECT_EQ(v6.port, 1);
  EXPECT_EQ(network::parse_socket_address("[fd00:0::0:1]:38762").ip.to_string(), "fd00::1");
}

}  // namespace
