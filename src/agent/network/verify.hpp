#pragma once
// The last step of receiving a file: the check of a completely received
// transfer, spawned by the peer engine as a background task. Given the running
// digest of the partial file's durable prefix, the check reads only the rest;
// without one, or when that digest was given up, it hashes the whole file.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/files/prefix_digest.hpp"
#include "agent/state/state.hpp"
#include "protocol/records.hpp"

namespace network {

boost::asio::awaitable<void> verify_transfer(std::shared_ptr<state::State> state,
                                             std::string peer_id, std::string token,
                                             protocol::Transfer transfer,
                                             std::shared_ptr<files::PrefixDigest> digest = nullptr);

}  // namespace network
