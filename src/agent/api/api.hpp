#pragma once
// The local API as the agent serves it: the routes under "/api/v1/", the
// static files of the web folder for every other path, and the guard around
// all of it.
#include <chrono>
#include <filesystem>
#include <memory>

#include "agent/http/router.hpp"

namespace state {
class State;
}
namespace updates {
class Updater;
}

namespace api {

struct ApiOptions {
  // How long a phone session lasts once opened.
  std::chrono::milliseconds mobile_session_length{600'000};
};

// The whole table, fallback and guard included, before it becomes a service:
// docs/api.md is checked against its routes.
http::Router routes(std::shared_ptr<state::State> state, std::filesystem::path web_dir,
                    updates::Updater updater, ApiOptions options = {});
// `routes(...).service()`.
http::Handler router(std::shared_ptr<state::State> state, std::filesystem::path web_dir,
                     updates::Updater updater, ApiOptions options = {});

}  // namespace api
