#pragma once
// The per-peer engine of a registered session.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/connection.hpp"

namespace state {
class State;
}

namespace network {

// Runs the session's traffic with `peer_id` over `connection`, from then on the
// connection's only reader and writer, presenting `token` as its session's
// identity. Ends only with an error. The session may cancel it at any wait.
boost::asio::awaitable<void> ready(std::shared_ptr<state::State> state,
                                   transport::Connection& connection, std::string peer_id,
                                   std::string token);

}  // namespace network
