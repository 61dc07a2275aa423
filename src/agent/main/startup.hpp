#pragma once
// The agent's start-up body: brings every part up in a fixed order, serves the
// local API until shutdown, and returns normally for a clean end or throws the
// error that ends the process with status 1.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/main/args.hpp"
#include "agent/upgrade/config.hpp"

namespace agent {

struct RunOptions {
  // How long the drain after SIGINT or SIGTERM waits for open connections before
  // it closes them.
  std::chrono::milliseconds stop_drain_deadline = std::chrono::seconds(10);
  // How long the drain may last after an update was handed off.
  std::chrono::milliseconds update_drain_deadline = std::chrono::seconds(15);
  // How long a phone session lasts once opened.
  std::chrono::milliseconds mobile_session_length = std::chrono::minutes(10);
  // Where updates come from; the product's `main` always gives Config::built_in().
  upgrade::Config updates{};
  // The agent's own arguments (argv[1..], byte for byte), which an update
  // helper passes on to the agents it starts.
  std::vector<std::string> agent_args{};
  // Test seam: called on the runtime once the agent serves, with its executor; work
  // started there runs on the agent's runtime until the run ends.
  std::function<void(const boost::asio::any_io_executor&)> on_serving{};
};

void run(const Args& args, RunOptions options = {});

}  // namespace agent
