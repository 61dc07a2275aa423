// The agent's own device, its settings, the health answer and the API token.
#include <utility>

#include "agent/api/api_handlers.hpp"
#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/log/version.hpp"
#include "agent/state/state.hpp"
#include "agent/upgrade/failure.hpp"
#include "protocol/error.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"
#include "store/async.hpp"

namespace api {

namespace {

constexpr std::size_t kMaxNameCharacters = 80;
constexpr std::uint64_t kMaxFileSizeLimit = 2'147'483'648;

// The name as it will be stored: trimmed, then counted and searched for controls.
std::string checked_name(std::string_view raw) {
  const std::string_view name = protocol::text::trim_white_space(raw);
  if (name.empty() || protocol::text::count_code_points(name) > kMaxNameCharacters ||
      protocol::text::has_control(name))
    throw tavorin::Error("name must contain 1 to 80 characters");
  return std::string(name);
}

}  // namespace

asio::awaitable<http::Response> health(StatePtr state, http::Request&) {
  // Members in sorted key order.
  protocol::json::Writer w;
  w.begin_object().key("service").string("tavorin").key("status").string("ok");
  if (auto failed = upgrade::failure(state->data_dir))
    w.key("update_failed_version").string(*failed);
  w.key("version").string(agent::version).end_object();
  co_return http::json_response(200, std::move(w).take());
}

asio::awaitable<http::Response> session(StatePtr state, http::Request&) {
  protocol::json::Writer w;
  w.begin_object().key("token").string(state->token).end_object();
  co_return http::json_response(200, std::move(w).take());
}

asio::awaitable<http::Response> device(StatePtr state, http::Request&) {
  const protocol::Device own = co_await state->device.get();
  co_return http::json_response(200, protocol::to_json(own));
}

// The row is written before the working copy changes: when the write fails, the
// answer, the running agent and the stored row all keep the old name.
asio::awaitable<http::Response> rename(StatePtr state, http::Request& request) {
  const Rename input = co_await http::json_body<Rename>(request);
  const std::string name = checked_name(input.name);
  protocol::Device changed;
  {
    auto own = co_await state->device.write();
    changed = *own;
    changed.name = name;
    co_await store::AsyncStore(state->store).put("device", changed);
    *own = changed;
    state->events.send();
  }
  co_return http::json_response(200, protocol::to_json(changed));
}

asio::awaitable<http::Response> settings(StatePtr state, http::Request&) {
  const protocol::Settings current = co_await state->settings.get();
  co_return http::json_response(200, protocol::to_json(current));
}

// Written row first, as in `rename`: a failed write leaves uploads and accepts
// measured against the old limit.
asio::awaitable<http::Response> update_settings(StatePtr state, http::Request& request) {
  const UpdateSettings input = co_await http::json_body<UpdateSettings>(request);
  if (input.max_file_size < 1 || input.max_file_size > kMaxFileSizeLimit)
    throw tavorin::Error("max_file_size must be between 1 and 2147483648 bytes");
  protocol::Settings changed;
  {
    auto current = co_await state->settings.write();
    changed = *current;
    changed.max_file_size = input.max_file_size;
    co_await store::AsyncStore(state->store).put("settings", changed);
    *current = changed;
    state->events.send();
  }
  co_return http::json_response(200, protocol::to_json(changed));
}

}  // namespace api
