#pragma once
// The handlers of the local API, one small file per area, each registered by
// `api::router` (api.cpp). Every handler takes the shared state and the request
// and returns its answer; a failure is thrown as a project error and answered by
// the router as 400 {"error": outermost message}.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"

namespace state {
class State;
}
namespace store {
class JsonList;
struct ListAsker;
}  // namespace store

namespace api {

namespace asio = boost::asio;

using StatePtr = std::shared_ptr<state::State>;

// --- The agent itself (api_agent.cpp) ---

// {"service":"tavorin","status":"ok",["update_failed_version":...,]"version":...}.
// Never fails; takes no lock and makes no store access.
asio::awaitable<http::Response> health(StatePtr state, http::Request& request);
// {"token": the per-run API token}.
asio::awaitable<http::Response> session(StatePtr state, http::Request& request);
// The own device, copied under its read lock.
asio::awaitable<http::Response> device(StatePtr state, http::Request& request);
// Trims the name (Unicode White_Space) and requires 1 to 80 scalar values and no
// control character in what is left, else "name must contain 1 to 80 characters",
// checked before any lock. Under the write lock, writes the row "device" and only
// then the working copy, so a failed write changes nothing; one change notice on
// success. Never wakes the outbox.
asio::awaitable<http::Response> rename(StatePtr state, http::Request& request);
// The settings, copied under their read lock.
asio::awaitable<http::Response> settings(StatePtr state, http::Request& request);
// `max_file_size` from 1 to 2147483648, else "max_file_size must be between 1 and
// 2147483648 bytes"; then as `rename`, with the row "settings".
asio::awaitable<http::Response> update_settings(StatePtr state, http::Request& request);

// --- Devices and pairing (api_devices.cpp, api_pair.cpp) ---

// The device list of `State::peers`, or the store's error.
asio::awaitable<http::Response> peers(StatePtr state, http::Request& request);
// Records the local user's grant for the device and starts a pairing dial that
// outlives the answer; answers {"id": attempt id}. Fails with "invalid device ID",
// "device is already connected", "device address is unavailable" or "connection
// attempt already in progress", each checked under its own map lock in this order.
asio::awaitable<http::Response> pair(StatePtr state, http::Request& request);
// `State::revoke` of the decoded path segment, unvalidated; answers only once it
// has returned, which waits for a live session of the device to end.
asio::awaitable<http::Response> revoke(StatePtr state, http::Request& request);
// The pairing attempts waiting for the users, in the map's order.
asio::awaitable<http::Response> pairings(StatePtr state, http::Request& request);
// Offers the user's decision to the attempt without waiting. Fails with "pairing
// expired or disconnected", "pairing expired" or "pairing is no longer awaiting
// confirmation" (over the refusal of the full or closed channel). No notice.
asio::awaitable<http::Response> confirm(StatePtr state, http::Request& request);

// --- Messages (api_messages.cpp) ---

// The messages of `?peer_id=` in stored order; the id is not validated. 503
// when the list waited too long for its turn (`list_answer`).
asio::awaitable<http::Response> messages(StatePtr state, http::Request& request);
// 200 with a checked list as its JSON body, sent piece by piece with its
// length declared; its snapshot closes when the answer goes.
http::Response json_list(std::unique_ptr<store::JsonList> list);
// Who asks for a list (the request, which must outlive the list's opening):
// proved when it showed the token or its connection did, gone when its
// client is, waiting at most `State::timing.list_wait` for a place.
store::ListAsker list_asker(const state::State& state, http::Request& request);
// The list being opened, answered as `json_list`, or 503 with the store's
// time-out text when it found no turn in time; its other failures throw.
asio::awaitable<http::Response> list_answer(
    asio::awaitable<std::unique_ptr<store::JsonList>> opening);
// Stores a new pending outgoing message under the peer's gate, wakes the outbox,
// sends one notice, then answers the message. Fails with "message must contain 1
// to 16384 UTF-8 bytes", the trust errors, the chat record's encoding error or the
// store's error, storing nothing.
asio::awaitable<http::Response> send_message(StatePtr state, http::Request& request);
// Sets a failed or pending outgoing message back to pending. Fails with "message
// not found", the trust errors, "message cannot be retried" or the encoding error.
asio::awaitable<http::Response> retry_message(StatePtr state, http::Request& request);

// --- Transfers (api_transfers.cpp, api_upload.cpp) ---

// Every transfer in creation order (as `messages`, a list: 503 when it waited too long).
asio::awaitable<http::Response> transfers(StatePtr state, http::Request& request);
// `State::transfer_action` with both decoded path segments, unchanged.
asio::awaitable<http::Response> transfer_action(StatePtr state, http::Request& request);
// The published file of a completed incoming transfer as an attachment of its
// recorded size, read on the blocking pool. Fails with "transfer not found",
// "file is not complete" or the open's I/O error. Takes no gate.
asio::awaitable<http::Response> download(StatePtr state, http::Request& request);

// Streams the one field "file" of a multipart form into a new snapshot and
// stores it as an outgoing transfer for `?peer_id=` (the JSON answer). Without
// a peer id or a multipart content type with a boundary: 400 "request rejected"
// before anything else. Fails with "another upload is in progress", the trust
// errors, "file field is required", "multipart field must be named file",
// "upload length overflow", "file exceeds configured limit", "upload one file at
// a time", the reservation and commit errors of the store, the reader's errors
// and the file layer's. Whatever fails, the upload's guard removes the snapshot
// and the reservation.
asio::awaitable<http::Response> upload(StatePtr state, http::Request& request);

}  // namespace api
