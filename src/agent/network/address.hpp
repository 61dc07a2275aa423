#pragma once
// Socket addresses as peers are named on the command line: an IPv4 address in
// dotted decimal or a bracketed IPv6 address, a colon and a decimal port, e.g.
// "192.168.1.20:38762" or "[fe80::1]:38762".
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace network {

struct SocketAddress {
  boost::asio::ip::address ip;
  uint16_t port = 0;
};

// Throws tavorin::Error("invalid socket address syntax") for anything else,
// including IPv6 zone suffixes and an IPv6 address without brackets.
SocketAddress parse_socket_address(std::string_view text);

// An observed address: IPv4 dotted decimal or IPv6 text without brackets or
// zone. Throws tavorin::Error("invalid IP address syntax") for anything else.
boost::asio::ip::address parse_ip(std::string_view text);

}  // namespace network
