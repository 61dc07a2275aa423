/*
 * Tells whether an address is local by testing its leading bits against fixed prefixes.
 */
#include "agent/discovery/local.hpp"

namespace network {

bool is_local(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    // Each IPv4 test compares the top 8, 12 or 16 bits with one range prefix.
    const auto a = ip.to_v4().to_uint();
    return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 ||
           (a >> 16) == 0xC0A8;
  }
  const auto b = ip.to_v6().to_bytes();
  return ip.to_v6().is_loopback() || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
         (b[0] & 0xFE) == 0xFC;
}

}  // namespace network
