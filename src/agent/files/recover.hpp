#pragma once
// Recovery after a restart: brings messages, transfer records and the spool
// back to a consistent state before anything else may touch them. Afterwards
// no message is "sending", no transfer is "transferring", every incoming
// partial file that goes on is exactly as long as its durable offset, every
// fully received file is published, failed, or kept paused at its full
// offset when its publication failed for a reason that may pass
// (settle_unpublished), every outgoing transfer that
// goes on has a usable snapshot, and the spool holds no file that no transfer
// names, nor the download folder a draft of one of its transfers (a copy cut
// short). Running it again changes nothing, so a crash during recovery is
// repaired by the next start. It parses only the transfers it can change (the
// open ones, store/recovery.hpp) and unlinks only files the spool holds and
// those drafts, so a full history of final transfers costs a start little.
#include <boost/asio/awaitable.hpp>

#include "agent/files/async.hpp"
#include "agent/files/context.hpp"
#include "protocol/records.hpp"
#include "runtime/pool.hpp"

namespace files {

// Verifies a fully received incoming transfer whose partial file has just been
// cut to its size (length, then SHA-256: "SHA-256 mismatch" for either) and
// publishes it with `settings`, which records the completion. Blocks.
void finalize(const Context& ctx, protocol::Transfer& transfer, const protocol::Settings& settings);

// The whole recovery, one step at a time; blocks. `settings` is the copy taken
// under the settings' read lock. Throws the first fatal error (any store
// failure, a partial file that cannot be cut or synced, a spool file that
// cannot be removed, a failed spool sweep or sync); work done before it stays.
// Failures of single transfers are recorded in them instead. A download
// folder that cannot be swept for drafts is said in one WARN "download draft
// recovery failed" and recovery goes on.
void recover(const Context& ctx, const protocol::Settings& settings);

namespace async {

// Recovery on the blocking pool. The settings' read lock is held throughout,
// so the copy every step uses is the settings each publication sees.
Task<void> recover(Pool& pool, const Context& ctx, SettingsLock& settings);

}  // namespace async

// What the file operations need of the agent's shared state. A template, so
// this module does not depend on the state module (which depends on it).
template <class State>
Context context_of(State& state) {
  return Context{state.data_dir, &state.store, [&state] { state.events.send(); }};
}

// The start-up step: recovery of the running agent's store and spool.
template <class State>
requires requires(State& s) {
  s.settings.read();
}
boost::asio::awaitable<void> recover(State& state) {
  const Context ctx = context_of(state);
  co_await async::recover(runtime::blocking_pool(), ctx, state.settings);
}

}  // namespace files
