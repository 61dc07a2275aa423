#pragma once
// Pairing two agents over an authenticated connection whose initiator asked
// for it.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "transport/connection.hpp"

namespace state {
class State;
}

namespace network {

// Pairs with `peer` (its Hello device) over `connection`; returns once the
// peer's key is pinned in the store. Reads and writes the connection's frames
// itself. Any error ends the session with that error.
boost::asio::awaitable<void> pair(std::shared_ptr<state::State> state,
                                  transport::Connection& connection, protocol::Device peer,
                                  bool initiator, std::optional<std::string> attempt);

}  // namespace network
