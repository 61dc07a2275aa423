#pragma once
// Devices named on the command line with --peer.
#include <string_view>

namespace state {
class State;
}

namespace network {

// Records the device of one "--peer id@ip:port" value as observed and online,
// replacing an earlier observation of the same id. Throws "--peer requires
// id@ip:port", "invalid peer ID" or the address parser's error.
void add_manual(state::State& state, std::string_view value);

}  // namespace network
