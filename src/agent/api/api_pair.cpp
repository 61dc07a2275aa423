// Starting a pairing: the local user's grant, then a dial that asks the device
// to pair and runs on after the answer.
#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "agent/api/api_handlers.hpp"
#include "agent/log/logging.hpp"
#include "agent/network/dial.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"
#include "runtime/spawn.hpp"

namespace api {

namespace {

constexpr std::int64_t kGrantLifetimeMs = 120'000;

// Reaches the user through the log and a change notice: the browser holds its
// answer already, and its next look at the pairings finds no attempt. A page
// can start attempts that fail at once as fast as it likes: summed.
void report_failed_pairing(state::State& state, const std::exception& e) {
  logging::summed(logging::Level::warn, "tavorin_agent::http", "pairing connection ended", {},
                  {{"failures", 1u}}, logging::failure_interval,
                  {{"error", tavorin::as_error(e).message()}});
  state.events.send();
}

// Holds copies only: the request and its connection are gone long before the
// pairing ends. A successful pairing goes on as the device's session, and the
// dial returns when that session ends; only a failure is the user's business.
asio::awaitable<void> pairing_dial(StatePtr state, std::string id, std::string attempt) {
  try {
    co_await network::dial(state, std::move(id), true, std::move(attempt));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the agent is stopping
    report_failed_pairing(*state, e);
  } catch (const std::exception& e) {
    report_failed_pairing(*state, e);
  }
}

}  // namespace

asio::awaitable<http::Response> pair(StatePtr state, http::Request& request) {
  const std::string id = request.param("id");
  // Each check takes its map's lock alone; the dial refuses what slips between.
  if (!protocol::valid_id(id)) throw tavorin::Error("invalid device ID");
  if (state->active.with_lock([&](const auto& map) { return map.contains(id); }))
    throw tavorin::Error("device is already connected");
  if (!state->observations.with_read([&](const auto& map) { return map.contains(id); }))
    throw tavorin::Error("device address is unavailable");
  if (state->dialing.with_lock([&](const auto& map) { return map.contains(id); }))
    throw tavorin::Error("connection attempt already in progress");

  const std::string attempt = protocol::new_uuid();
  {
    // Under the gate, so a revocation of the device falls wholly before or after.
    auto gate = co_await state->gate(id)->lock();
    state->grants.with_lock([&](auto& map) {
      map.insert_or_assign(id, state::PairGrant{attempt, protocol::now_ms() + kGrantLifetimeMs});
    });
    state->revoked.with_lock([&](auto& set) { set.erase(id); });
  }

  // A member of the peer network's task group, so the agent's stop ends it too.
  state->tasks.spawn(runtime::inner_executor(co_await asio::this_coro::executor),
                     pairing_dial(state, id, attempt));

  protocol::json::Writer w;
  w.begin_object().key("id").string(attempt).end_object();
  co_return http::json_response(200, std::move(w).take());
}

}  // namespace api
