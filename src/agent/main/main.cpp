#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "agent/log/logging.hpp"
#include "agent/main/args.hpp"
#include "agent/main/startup.hpp"
#include "agent/main/update_options.hpp"
#include "agent/upgrade/client.hpp"
#include "agent/upgrade/helper.hpp"
#include "protocol/error.hpp"

namespace {

// Idle sockets of local clients must never leave the agent's own files short of
// descriptors under the usual soft limit of 1,024. Raised once, before any thread
// exists; where it cannot be raised, the agent runs with what it has.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  // Upload pieces and file chunks (256 KiB to 4.5 MiB) are freed on other
  // threads than the ones that allocated them. With glibc's sliding mmap
  // threshold they land in per-thread heaps after the first free and stay
  // there, and every further transfer grows the process; a fixed threshold
  // maps and unmaps them, so memory follows what is in flight.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  agent::RunOptions options;
  try {
    // libcurl's process-wide set-up is not safe once other threads run.
    upgrade::global_init();
    options = agent::update_options();
    options.agent_args.assign(argv + 1, argv + argc);
    // The update helper runs nothing of the agent: no runtime, store or log.
    if (upgrade::run_helper(options.agent_args, options.updates)) return 0;
  } catch (const std::exception& e) {
    std::fputs(tavorin::as_error(e).report().c_str(), stderr);
    return 1;
  }
  raise_descriptor_limit();
  // Nothing may reach the terminal but the ready line, the help and the version.
  logging::silence_console();
  // A peer or browser that goes away must end one write, not the agent.
  std::signal(SIGPIPE, SIG_IGN);
  const agent::Args args = agent::Args::parse(argc, argv);
  try {
    agent::run(args, std::move(options));
    return 0;
  } catch (const std::exception& e) {
    std::fputs(tavorin::as_error(e).report().c_str(), stderr);
    return 1;
  }
}
