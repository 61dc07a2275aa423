// The device list, revocation, and the pairing attempts waiting for the user.
#include <optional>
#include <utility>
#include <vector>

#include "agent/api/api_handlers.hpp"
#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"

namespace http {

asio::awaitable<Response> peers(StatePtr state, Request&) {
  const auto list = co_await state->peers();
  co_return json_response(200, protocol::to_json_list(list));
}

asio::awaitable<Response> revoke(StatePtr state, Request& request) {
  co_await state->revoke(request.param("id"));
  co_return ok();
}

asio::awaitable<Response> pairings(StatePtr state, Request&) {
  const auto list = state->pairings.with_lock([](const auto& map) {
    std::vector<protocol::Pairing> out;
    out.reserve(map.size());
    for (const auto& [id, attempt] : map) out.push_back(attempt.pairing());
    return out;
  });
  co_return json_response(200, protocol::to_json_list(list));
}

asio::awaitable<Response> confirm(StatePtr state, Request& request) {
  const std::string id = request.param("id");
  const Confirm input = co_await json_body<Confirm>(request);
  auto decision = state->pairings.with_lock([&](const auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) throw tavorin::Error("pairing expired or disconnected");
    if (it->second.expires_at <= protocol::now_ms()) throw tavorin::Error("pairing expired");
    return it->second.decision;
  });
  // Offered with the map released: the pairing takes the same lock to record it.
  const runtime::TrySend sent = decision.try_send(input.accept);
  if (sent != runtime::TrySend::sent) {
    throw tavorin::Error("pairing is no longer awaiting confirmation",
                         {sent == runtime::TrySend::full ? "decision channel is full"
                                                         : "decision channel is closed"});
  }
  co_return ok();
}

}  // namespace http
