#include "agent/network/engine.hpp"

#include "agent/state/state.hpp"

namespace network {

// Nothing is sent; what arrives is read and dropped until the connection fails.
boost::asio::awaitable<void> ready(std::shared_ptr<state::State>, transport::Connection& connection,
                                   std::string, std::string) {
  for (;;) co_await connection.recv();
}

}  // namespace network
