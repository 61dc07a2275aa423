#include "agent/network/local.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IsLocal, PrivateLoopbackAndLinkLocalOnly) {
  struct Row {
    const char* address;
    bool local;
  };
  const Row table[] = {
      // IPv4 ranges and their neighbours.
      {"192.168.5.7", true},
      {"192.168.0.0", true},
      {"192.169.0.1", false},
      {"172.16.0.0", true},
      {"172.31.255.1", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"169.254.0.9", true},
      {"169.255.0.1", false},
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"224.0.0.251", false},
      {"255.255.255.255", false},
      // IPv6: one loopback address, link-local and unique local ranges.
      {"::1", true},
      {"::2", false},
      {"::", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fe00::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      // Mapped IPv4 addresses are refused even when the IPv4 address is local.
      {"::ffff:192.168.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(network::is_local(boost::asio::ip::make_address(row.address)), row.local);
  }
}

}  // namespace
