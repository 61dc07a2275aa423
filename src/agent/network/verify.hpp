#pragma once
// The last step of receiving a file: the check of a completely received
// transfer, spawned by the peer engine as a background task.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/state/state.hpp"
#include "protocol/records.hpp"

namespace network {

boost::asio::awaitable<void> verify_transfer(std::shared_ptr<state::State> state,
                                             std::string peer_id, std::string token,
                                             protocol::Transfer transfer);

}  // namespace network
