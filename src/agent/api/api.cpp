/*
 * Builds the agent's whole HTTP table. Each state handler is wrapped with the shared state, and
 * the routes are added in table order. The mobile routes come next, then the static-file fallback
 * for any other path. The guard is layered on last, so it wraps the routes and the fallback alike.
 * `router` only turns the finished table into one handler.
 */
#include "agent/api/api.hpp"

#include <utility>

#include "agent/api/api_handlers.hpp"
#include "agent/api/api_updates.hpp"
#include "agent/api/events.hpp"
#include "agent/http/guard.hpp"
#include "agent/http/static_files.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/state/state.hpp"
#include "agent/updates/updater.hpp"

namespace api {

namespace {

using StateHandler = asio::awaitable<http::Response> (*)(StatePtr, http::Request&);

// The lambda holds its own copy of the shared pointer, so the state lives at least as long as any
// handler built here. The plain function pointer gets that state and the request on every call.
http::Handler with_state(const StatePtr& state, StateHandler handler) {
  return [state, handler](http::Request& request) { return handler(state, request); };
}

}  // namespace

http::Router routes(std::shared_ptr<state::State> state, std::filesystem::path web_dir,
                    updates::Updater updater, ApiOptions options) {
  http::Router r;
  // In the order of the route table; any other path goes to the static files.
  r.add("GET", "/api/v1/health", with_state(state, health));
  r.add("POST", "/api/v1/updates/check", check_update(updater));
  // The data folder and origin are read from the state once, while the table is built. This route
  // alone carries its own body limit.
  r.add("POST", "/api/v1/updates/apply", apply_update(state->data_dir, state->origin, updater),
        {.body_limit = apply_update_body_limit});
  r.add("GET", "/api/v1/session", with_state(state, session));
  r.add("GET", "/api/v1/device", with_state(state, device));
  r.add("PATCH", "/api/v1/device", with_state(state, rename));
  r.add("GET", "/api/v1/devices", with_state(state, peers));
  r.add("POST", "/api/v1/devices/{id}/pair", with_state(state, pair));
  r.add("DELETE", "/api/v1/devices/{id}/pair", with_state(state, revoke));
  r.add("GET", "/api/v1/pairings", with_state(state, pairings));
  r.add("POST", "/api/v1/pairings/{id}/confirm", with_state(state, confirm));
  r.add("GET", "/api/v1/messages", with_state(state, messages));
  r.add("POST", "/api/v1/messages", with_state(state, send_message));
  r.add("POST", "/api/v1/messages/{id}/retry", with_state(state, retry_message));
  r.add("GET", "/api/v1/transfers", with_state(state, transfers));
  r.add("POST", "/api/v1/transfers", with_state(state, upload));
  r.add("POST", "/api/v1/transfers/{id}/{action}", with_state(state, transfer_action));
  r.add("GET", "/api/v1/transfers/{id}/download", with_state(state, download));
  r.add("GET", "/api/v1/settings", with_state(state, settings));
  r.add("PATCH", "/api/v1/settings", with_state(state, update_settings));
  // `updater.cancel()` runs once, when the table is built. Every socket request then shares that
  // one captured value.
  r.add("GET", "/api/v1/ws", [state, handed_off = updater.cancel()](http::Request& request) {
    return events(state, handed_off, request);
  });
  mobile::desktop_routes(r, state, web_dir, options.mobile_session_length);
  // `web_dir` is moved only here, after `desktop_routes` has been called with it. Moving it any
  // earlier would hand that call an empty path.
  r.fallback(http::static_files(std::move(web_dir)));
  // The guard is built from the state's host, origin and token as they stand when the table is
  // built.
  r.layer(http::protect(http::GuardConfig{state->host, state->origin, state->token}));
  return r;
}

http::Handler router(std::shared_ptr<state::State> state, std::filesystem::path web_dir,
                     updates::Updater updater, ApiOptions options) {
  return routes(std::move(state), std::move(web_dir), std::move(updater), options).service();
}

}  // namespace api
