#pragma once
// The agent's start-up body: brings every part up in a fixed order, serves the
// local API until shutdown, and returns normally for a clean end or throws the
// error that ends the process with status 1. Its end keeps one order: serving and
// the peer tasks end, the blocking pool stops taking work and finishes what it took,
// the runtime's threads stop, the store's worker hands over what it still holds
// (at most the store's pool wait, else WARN "store work still running at stop" and
// the runtime is left to the process's exit), and only then does the runtime go.
// After SIGINT or SIGTERM the whole stop is watched: past the watchdog's limit
// the process ends with ERROR "stop did not finish" and a non-zero status.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/main/args.hpp"
#include "agent/main/stop_watchdog.hpp"
#include "agent/upgrade/config.hpp"

namespace store {
class Store;
}

namespace agent {

struct RunOptions {
  // How long the drain after SIGINT or SIGTERM waits for open connections before
  // it closes them: well inside the watchdog's limit, with DNS-SD's 3 s before it.
  std::chrono::milliseconds stop_drain_deadline = std::chrono::seconds(5);
  // What ends a signalled stop that wedges (stop_watchdog.hpp).
  WatchdogOptions watchdog{};
  // How long the drain may last after an update was handed off.
  std::chrono::milliseconds update_drain_deadline = std::chrono::seconds(15);
  // How long a phone session lasts once opened.
  std::chrono::milliseconds mobile_session_length = std::chrono::minutes(10);
  // Where updates come from; the product's `main` always gives Config::built_in().
  upgrade::Config updates{};
  // The agent's own arguments (argv[1..], byte for byte), which an update
  // helper passes on to the agents it starts.
  std::vector<std::string> agent_args{};
  // Test seam: called on the runtime once the agent serves, with its executor and
  // store; work started there runs on the agent's runtime until the run ends.
  std::function<void(const boost::asio::any_io_executor&, const store::Store&)> on_serving{};
};

void run(const Args& args, RunOptions options = {});

}  // namespace agent
