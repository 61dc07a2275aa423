#pragma once
// The update helper: the agent's own executable started by the preparation
// from the staging folder's "helper" with "--apply-prepared-update <staging>
// <agent arguments...>". It waits for the old agent to end, exchanges the
// bundles, starts the new agent and watches its health; when the new version
// does not come up it exchanges them back, writes "update-failed" and starts
// the old one again. It logs nothing: its error goes to standard error, which
// the preparation pointed at "logs/update.log", and so does the report of a
// staging folder it could not remove. Everything blocks.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/upgrade/config.hpp"
#include "agent/upgrade/job.hpp"
#include "agent/upgrade/lock_file.hpp"

namespace upgrade {

inline constexpr std::string_view helper_flag = "--apply-prepared-update";

struct HelperSeams {
  // 1 or 2 makes that exchange of the bundles fail (tests).
  int fail_exchange = 0;
  // Where the kernel's lock table is read (tests name one that is missing).
  std::filesystem::path lock_table = std::string(upgrade::lock_table);
};

// `args` are argv[1..]. Returns false, touching nothing, when args[0] is not
// exactly helper_flag; true when the update went through. Throws the error
// that ends the helper:
//   "missing update stage"
//   the job's read or JSON error; the lock error of "update.lock"
//   "previous Tavorin did not stop" over the lock error of "agent.lock"
//   "could not replace application" over the system error
//   the new agent's start error (after a successful roll-back)
//   "restored Tavorin could not start" over the old agent's start error
//   the write error of "update-failed"
bool run_helper(const std::vector<std::string>& args, const Config& config, HelperSeams seams = {});

// Starts "Contents/MacOS/tavorin-agent" of job.install in job.cwd with
// `agent_args` and TAVORIN_UPGRADE_START=1, and waits until its health answers
// `expected` while the started process itself holds "agent.lock" of job.root
// (holds_lock over `seams.lock_table`). When the lock table cannot be read,
// the health answer counts alone and a WARN line saying so goes to standard
// error: an agent is never ended for a check that could not be made.
// Throws "Tavorin process stopped before it was ready", "Tavorin process did
// not become ready" (the agent's whole process group is killed) or a spawn
// error.
void start(const Job& job, const std::vector<std::string>& agent_args, std::string_view expected,
           const Config& config, const HelperSeams& seams = {});

}  // namespace upgrade
