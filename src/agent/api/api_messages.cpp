// Reading a conversation, sending a text message and sending a failed one again.
// The handlers only commit to the store; the peer's engine delivers.
#include <chrono>
#include <optional>
#include <utility>

#include "agent/api/api_handlers.hpp"
#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/ids.hpp"
#include "protocol/text.hpp"
#include "protocol/uuid.hpp"
#include "store/async.hpp"
#include "store/history.hpp"

namespace api {

namespace {

constexpr std::size_t kMaxBodyBytes = 16'384;

// The chat record exactly as the peer would receive it: JSON escapes count, so a
// body within the byte limit can still be too large to travel.
void check_encodable(const protocol::Message& message) {
  (void)protocol::Frame(protocol::Control(protocol::control(message))).encode();
}

bool retryable(const protocol::Message& message) {
  return message.direction == protocol::Direction::outgoing &&
         (message.status == protocol::MessageStatus::pending ||
          message.status == protocol::MessageStatus::failed);
}

// Sets the message pending again when it may be retried; the caller holds the gate.
asio::awaitable<void> requeue(state::State& state, std::string id) {
  const store::AsyncStore db(state.store);
  protocol::Message message = co_await db.message(std::move(id));
  if (!retryable(message)) throw tavorin::Error("message cannot be retried");
  check_encodable(message);
  message.status = protocol::MessageStatus::pending;
  co_await db.save_message(std::move(message));
}

}  // namespace

http::Response json_list(std::unique_ptr<store::JsonList> list) {
  http::Response r = http::json_response(200, {});
  r.stream_length = list->length();
  r.stream = [list = std::shared_ptr<store::JsonList>(std::move(list))] { return list->next(); };
  return r;
}

store::ListAsker list_asker(const state::State& state, http::Request& request) {
  return {
      .proved = request.proved(),
      .wait = std::chrono::duration_cast<std::chrono::milliseconds>(state.timing.list_wait),
      .gone = [&request] { return request.client_gone(); },
  };
}

asio::awaitable<http::Response> list_answer(
    asio::awaitable<std::unique_ptr<store::JsonList>> opening) {
  std::unique_ptr<store::JsonList> list;
  std::optional<tavorin::Error> busy;
  try {
    list = co_await std::move(opening);
  } catch (const tavorin::Error& e) {
    // The request was sound; the agent had no turn for it in time.
    if (e.message() != store::kPoolTimeout) throw;
    busy = e;
  }
  if (busy) co_return http::json_response(503, http::error_json(busy->message()));
  co_return json_list(std::move(list));
}

asio::awaitable<http::Response> messages(StatePtr state, http::Request& request) {
  const PeerQuery input = http::query<PeerQuery>(request);
  store::ListAsker asker = list_asker(*state, request);
  auto opening = store::messages_list(state->store, input.peer_id, std::move(asker));
  co_return co_await list_answer(std::move(opening));
}

asio::awaitable<http::Response> send_message(StatePtr state, http::Request& request) {
  SendMessage input = co_await http::json_body<SendMessage>(request);
  // The limit counts the body as received, blanks at the ends included.
  if (protocol::text::trim_white_space(input.body).empty() || input.body.size() > kMaxBodyBytes)
    throw tavorin::Error("message must contain 1 to 16384 UTF-8 bytes");
  const store::AsyncStore db(state->store);
  // No gate for an id that no device can have: it would only cost memory.
  if (!protocol::valid_id(input.peer_id)) throw tavorin::Error("device is not paired");
  protocol::Message message;
  {
    // Held until the notice: the engine's flush sees no message or a whole one.
    auto gate = co_await state->gate(input.peer_id)->lock();
    co_await db.trusted(input.peer_id);
    message = protocol::Message{
        protocol::new_uuid(),  std::move(input.peer_id), protocol::Direction::outgoing,
        std::move(input.body), protocol::now_ms(),       protocol::MessageStatus::pending};
    check_encodable(message);
    state->made_room("messages", co_await db.insert_message(message));
    state->outbox.notify_all();
    state->events.send();
  }
  co_return http::json_response(200, protocol::to_json(message));
}

asio::awaitable<http::Response> retry_message(StatePtr state, http::Request& request) {
  const std::string id = request.param("id");
  // This read only finds the peer; the decision is made on the read under its gate.
  const protocol::Message found = co_await store::AsyncStore(state->store).message(id);
  auto gate = co_await state->gate(found.peer_id)->lock();
  co_await store::AsyncStore(state->store).trusted(found.peer_id);
  co_await requeue(*state, id);
  state->outbox.notify_all();
  state->events.send();
  co_return http::ok();
}

}  // namespace api
