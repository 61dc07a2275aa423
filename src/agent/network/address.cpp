/*
 * Parses peer addresses with Boost.Asio's address parsers, splitting host and port by hand:
 * brackets tell IPv6 from IPv4, and zone suffixes are refused in both functions. Every failure in
 * parse_socket_address becomes the one error thrown by invalid.
 */
#include "agent/network/address.hpp"

#include <string>

#include <boost/system/error_code.hpp>

#include "protocol/error.hpp"

namespace network {

namespace {

[[noreturn]] void invalid() {
  throw tavorin::Error("invalid socket address syntax");
}

uint16_t parse_port(std::string_view text) {
  // At most five digits keeps the sum far from uint32 overflow; "65536" passes here and is refused
  // after the loop.
  if (text.empty() || text.size() > 5) invalid();
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') invalid();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) invalid();
  return static_cast<uint16_t>(port);
}

}  // namespace

boost::asio::ip::address parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  // A zone names no address another agent can be told about.
  if (ec || text.find('%') != std::string_view::npos)
    throw tavorin::Error("invalid IP address syntax");
  return ip;
}

SocketAddress parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = !text.empty() && text.front() == '[';
  if (v6) {
    auto close = text.find(']');
    // "[::1]" fails here; "[::1]:" passes, and its empty port then fails in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      invalid();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The first colon splits, so an unbracketed "::1:80" gives an empty host, which
    // make_address_v4 refuses.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The system parser would take a zone ("fe80::1%en0"), which names no address
  // another agent can be told about.
  if (host.find('%') != std::string_view::npos) invalid();
  boost::system::error_code ec;
  SocketAddress address;
  if (v6) {
    address.ip = boost::asio::ip::make_address_v6(std::string(host), ec);
  } else {
    address.ip = boost::asio::ip::make_address_v4(std::string(host), ec);
  }
  if (ec) invalid();
  address.port = parse_port(port);
  return address;
}

}  // namespace network
