#include "agent/network/pairing.hpp"

#include "agent/state/state.hpp"
#include "protocol/error.hpp"

namespace network {

boost::asio::awaitable<void> pair(std::shared_ptr<state::State>, transport::Connection&,
                                  protocol::Device, bool, std::optional<std::string>) {
  throw tavorin::Error("pairing is not available");
  co_return;
}

}  // namespace network
