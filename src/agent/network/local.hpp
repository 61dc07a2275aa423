#pragma once
// Which addresses a peer connection may come from or go to: private,
// loopback and link-local IPv4 (10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16), and the IPv6 loopback ::1, link-local fe80::/10 and unique
// local fc00::/7. Everything else is refused, the unspecified addresses,
// multicast and IPv4-mapped IPv6 addresses among them.
#include <boost/asio/ip/address.hpp>

namespace network {

bool is_local(const boost::asio::ip::address& address);

}  // namespace network
