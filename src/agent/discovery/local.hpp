#pragma once
// The local-address rule of the peer network, as discovery uses it.
#include <boost/asio/ip/address.hpp>

namespace network {

// Private, loopback and link-local ranges (and their IPv6 counterparts).
bool is_local(const boost::asio::ip::address& ip);

}  // namespace network
