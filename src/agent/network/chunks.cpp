// File data on the wire: the sender's streaming and the receiver's fragments.
#include "agent/network/peer_engine.hpp"

namespace network {

void PeerEngine::decide_stream(const protocol::Transfer&, FollowUp&) const {}

boost::asio::awaitable<void> PeerEngine::send_chunk(protocol::Transfer) {
  co_return;
}

boost::asio::awaitable<void> PeerEngine::on_data(const protocol::FrameData&, FollowUp&) {
  throw tavorin::Error("file data is not accepted yet");
  co_return;
}

}  // namespace network
