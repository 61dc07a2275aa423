#include <csignal>
#include <cstdio>
#include <exception>

#include "agent/main/args.hpp"
#include "agent/main/logging.hpp"
#include "agent/main/startup.hpp"
#include "agent/updates/client.hpp"
#include "agent/updates/config.hpp"
#include "protocol/error.hpp"

int main(int argc, char** argv) {
  // Nothing may reach the terminal but the ready line, the help and the version.
  logging::silence_console();
  // A peer or browser that goes away must end one write, not the agent.
  std::signal(SIGPIPE, SIG_IGN);
  const agent::Args args = agent::Args::parse(argc, argv);
  try {
    // libcurl's process-wide set-up is not safe once other threads run.
    updates::global_init();
    agent::run(args, {.updates = updates::Config::built_in()});
    return 0;
  } catch (const std::exception& e) {
    std::fputs(tavorin::as_error(e).report().c_str(), stderr);
    return 1;
  }
}
