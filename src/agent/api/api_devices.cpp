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

namespace api {

asio::awaitable<http::Response> peers(StatePtr state, http::Request&) {
  // Any store error from `peers()` goes up to the router as it is.
  const auto list = co_await state->peers();
  co_return http::json_response(200, protocol::to_json_list(list));
}

asio::awaitable<http::Response> revoke(StatePtr state, http::Request& request) {
  // The path segment goes through unvalidated. The answer waits until `revoke` returns.
  co_await state->revoke(request.param("id"));
  co_return http::ok();
}

asio::awaitable<http::Response> pairings(StatePtr state, http::Request&) {
  // Each attempt's pairing is copied under the lock, so the JSON is built after the lock is
  // released.
  const auto list = state->pairings.with_lock([](const auto& map) {
    std::vector<protocol::Pairing> out;
    out.reserve(map.size());
    for (const auto& [id, attempt] : map) out.push_back(attempt.pairing());
    return out;
  });
  co_return http::json_response(200, protocol::to_json_list(list));
}

asio::awaitable<http::Response> confirm(StatePtr state, http::Request& request) {
  const std::string id = request.param("id");
  const Confirm input = co_await http::json_body<Confirm>(request);
  // Only the attempt's decision handle is copied out. An attempt whose `expires_at` equals the
  // current time already counts as expired, because the test is `<=`.
  auto decision = state->pairings.with_lock([&](const auto& map) {
    const auto it = map.find(id);
    if (it == map.end()) throw tavorin::Error("pairing expired or disconnected");
    if (it->second.expires_at <= protocol::now_ms()) throw tavorin::Error("pairing expired");
    return it->second.decision;
  });
  // Offered with the map released: the pairing takes the same lock to record it.
  const runtime::TrySend sent = decision.try_send(input.accept);
  // A full channel and a closed channel both give the same outer message. Only the detail tells
  // them apart.
  if (sent != runtime::TrySend::sent) {
    throw tavorin::Error("pairing is no longer awaiting confirmation",
                         {sent == runtime::TrySend::full ? "decision channel is full"
                                                         : "decision channel is closed"});
  }
  // No change notice is sent. The pairing itself records the decision.
  co_return http::ok();
}

}  // namespace api
