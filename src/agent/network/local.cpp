/*
 * Decides whether a peer address belongs to the local network: IPv6 by its loopback flag and two
 * prefix tests on its first bytes, IPv4 by masking against five fixed ranges.
 */
#include "agent/network/local.hpp"

#include <cstdint>

namespace network {

namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 12 gives
  // mask 0xfff00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

}  // namespace

bool is_local(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    // Before any range test: a mapped address would otherwise smuggle an IPv4
    // address past the IPv4 rules.
    if (v6.is_v4_mapped()) return false;
    if (v6.is_loopback()) return true;
    const auto bytes = v6.to_bytes();
    // fe80::/10 means first byte 0xfe and the top two bits of the second byte equal to 10.
    const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    // Clearing the low bit accepts both 0xfc and 0xfd, the whole /7.
    const bool unique_local = (bytes[0] & 0xfe) == 0xfc;
    return link_local || unique_local;
  }
  const std::uint32_t v4 = address.to_v4().to_uint();
  return in_v4(v4, 0x0a000000, 8) ||   // 10.0.0.0/8
         in_v4(v4, 0x7f000000, 8) ||   // 127.0.0.0/8
         in_v4(v4, 0xa9fe0000, 16) ||  // 169.254.0.0/16
         in_v4(v4, 0xac100000, 12) ||  // 172.16.0.0/12
         in_v4(v4, 0xc0a80000, 16);    // 192.168.0.0/16
}

}  // namespace network
