#include "agent/network/verify.hpp"

namespace network {

// Completely received files wait for their check in a later session.
boost::asio::awaitable<void> verify_transfer(std::shared_ptr<state::State>, std::string,
                                             std::string, protocol::Transfer) {
  co_return;
}

}  // namespace network
