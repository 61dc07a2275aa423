#include "agent/http/api.hpp"

#include "agent/http/api_updates.hpp"
#include "agent/http/guard.hpp"
#include "agent/http/static_files.hpp"
#include "agent/state/state.hpp"
#include "agent/updates/updater.hpp"

namespace http {

Handler router(std::shared_ptr<state::State> state, std::filesystem::path web_dir,
               updates::Updater updater) {
  Router r;
  r.add("POST", "/api/v1/updates/check", check_update(updater));
  r.add("POST", "/api/v1/updates/apply", apply_update(state->data_dir, state->origin, updater),
        {.body_limit = apply_update_body_limit});
  // API handlers register here as they land; until then their paths fall
  // through to the static files like any unknown path.
  r.fallback(static_files(std::move(web_dir)));
  r.layer(protect(GuardConfig{state->host, state->origin, state->token}));
  return r.service();
}

}  // namespace http
