#pragma once
// The peer engine: the loop inside one registered session that moves messages,
// offers, transfer states, cancellations, heartbeats and file data between this
// agent and one paired peer. The store is its queue: every 2-second tick and
// every outbox wake re-reads the peer's messages and transfers under the peer's
// gate and sends everything not yet acknowledged, led by a Ping. Wakes that
// arrive while the engine is busy are not lost: they call for one more flush as
// soon as it is free, and while chats of the last flush are unacknowledged, as
// soon as the peer has acknowledged them (or none for `ack_wait`), so that a
// burst does not send each chat again with every message after it. Received
// records are handled one at a time under the same gate; replies and file
// chunks go out after the gate is released.
//
// Contract of `ready`:
// - It is the only reader and writer of `connection` while it runs, and it
//   never returns normally: it ends with the error that stopped it.
// - Errors: "peer heartbeat timed out" (no received result for the silence
//   limit, tested at every tick and wake); the errors of `State::authorized`
//   ("device was revoked", "device is not paired", "device is revoked",
//   "stale connection"); the connection's send and receive errors; a store or
//   file error of a flush or a handler; a received record the engine refuses
//   ("invalid application frame", "noncanonical UUID", the UUID reader's text,
//   "invalid message", "conflicting message ID", "message history limit
//   reached", "message not found", "unexpected message ACK", "invalid file
//   offer", "conflicting transfer ID", "transfer history limit reached", "too
//   many pending transfers", "transfer not found", "unexpected transfer
//   status", "invalid resume offset", "incomplete completion receipt", "wrong
//   cancellation peer", "wrong transfer peer", "file data targeted an outgoing
//   transfer"); the error of a verification task, or "verification task
//   failed: " and the text of a failure of another type.
// - The caller may drop it (cancel it) at any wait. Store and blocking-pool
//   calls in flight finish first, so every store change is whole; the
//   cancellation is seen at the gate, at a send and at the loop's wait.
//   Verification tasks it started are aborted when it ends.
// - Waits are bounded by `State::timing`: `tick` (first at once, missed ticks
//   complete back to back), `silence`, `ack_wait` (a kept wake, never past the
//   tick), and the connection's write limit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/state/state.hpp"
#include "protocol/records.hpp"
#include "transport/connection.hpp"

namespace network {

boost::asio::awaitable<void> ready(std::shared_ptr<state::State> state,
                                   transport::Connection& connection, std::string peer_id,
                                   std::string token);

// The check of a completely received transfer, as the engine spawns it.
using Verifier = std::function<boost::asio::awaitable<void>(std::shared_ptr<state::State> state,
                                                            std::string peer_id, std::string token,
                                                            protocol::Transfer transfer)>;

// Seams for tests, shared by every engine of the process: set them before an
// engine starts and put them back after it has ended.
struct EngineSeams {
  // The branch each pass polls first: 0 the task set, 1 the tick, 2 the outbox,
  // 3 the connection; the others follow in that rotation. Empty: uniform random.
  std::function<std::size_t()> first_branch;
  // Replaces the verification task. Empty: the real one.
  Verifier verify;
  // Sees every data fragment an engine is about to send (transfer id, offset).
  std::function<void(const std::string& transfer_id, std::uint64_t offset)> fragment_sent;
  // How many cleaned transfers, and Cancels waiting for a readable store, a
  // session holds. Zero: the real limit.
  std::size_t cleaned_limit = 0;
};
EngineSeams& engine_seams();

}  // namespace network
