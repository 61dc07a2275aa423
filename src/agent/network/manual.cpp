/*
 * Turns one --peer value into an online, unpaired observation stored under its id in the state's
 * observation map.
 */
#include "agent/network/manual.hpp"

#include <string>

#include "agent/network/address.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"

namespace network {

void add_manual(state::State& state, std::string_view value) {
  // Only the first '@' splits the value, so everything after it goes whole to the address parser.
  auto at = value.find('@');
  if (at == std::string_view::npos) throw tavorin::Error("--peer requires id@ip:port");
  std::string id(value.substr(0, at));
  if (!protocol::valid_id(id)) throw tavorin::Error("invalid peer ID");
  auto address = parse_socket_address(value.substr(at + 1));

  // The display name takes at most eight characters of the id; a shorter id is used whole.
  state::Observation seen{
      .device = {id, "Device " + id.substr(0, 8), "unknown"},
      .addresses = {address.ip.to_string()},
      .port = address.port,
      .online = true,
      .paired = false,
      .last_seen = protocol::now_ms(),
  };
  state.observations.with_lock(
      [&](auto& map) { map.insert_or_assign(std::move(id), std::move(seen)); });
}

}  // namespace network
