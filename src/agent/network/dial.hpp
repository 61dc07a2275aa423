#pragma once
// Outgoing connections: one dial of one observed device, and the reconnect
// loop that dials every paired, observed device that is not connected.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace state {
class State;
}

namespace network {

// One outgoing connection attempt to device `id` and, once connected, its
// whole session as initiator (see session.hpp); returns the session's result.
// At most one dial per device runs at a time: its `State::dialing` entry is
// made here and removed by this dial alone, after its session. Addresses of
// the observation are tried in order, each within `Timing::connect`.
// Failures before a session: "connection attempt already in progress" (the
// other dial's entry stays), "too many connection handshakes", "device address
// is unavailable" (no observation), "invalid IP address syntax", "only local
// network addresses are allowed" (no further address is tried), "device has
// no addresses", or the last address's failure: "connection timed out", or
// the operating system's text of a refusal or an unreachable network.
boost::asio::awaitable<void> dial(std::shared_ptr<state::State> state, std::string id, bool pairing,
                                  std::optional<std::string> attempt);

// Spawns the reconnect loop into the state's task group and returns at once.
// At every tick (`Timing::reconnect`, the first at once) it reads the trust
// records, skipping the tick when that fails, and spawns a dial (pairing off,
// no attempt) for each device that is not revoked in this run or in its
// record, has no live session and no dial in progress, and is observed. A
// dial's error is logged at DEBUG "reconnect ended" (target
// tavorin_agent::network).
void start_reconnect(const boost::asio::any_io_executor& ex, std::shared_ptr<state::State> state);

}  // namespace network
