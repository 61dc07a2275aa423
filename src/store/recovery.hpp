#pragma once
// What start-up recovery (files::recover) reads of the transfer history. Only
// the rows recovery can change are parsed: at the limits (10,000 transfers,
// nearly all of them final) a start reads the few open ones, not the history.
// The reads go through the index of finished transfers (schema.hpp), so an
// earlier release's file serves them as soon as it is opened.
#include <optional>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "store/session.hpp"

namespace store {

// The transfers whose stored status is open ("offered", "awaiting_accept",
// "transferring" or "paused"), in stored order. A row whose status cannot be
// told without parsing it (not JSON, or no status text) is read too, so it
// fails the call as a full read would; a damaged row that is final or failed,
// which recovery never changes, is not read.
std::vector<protocol::Transfer> open_transfers(Session& session);

// The direction and status that the stored value of each transfer id names,
// read without parsing the record; none for an id without a row, or whose row
// is not JSON.
struct StoredState {
  std::string direction;
  std::string status;
};
std::vector<std::optional<StoredState>> stored_states(Session& session,
                                                      const std::vector<std::string>& ids);

}  // namespace store
