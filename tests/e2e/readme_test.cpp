// The README's quick start with two agents is run exactly as written, against
// the agent this build made: a walk-through that no longer works fails here, and
// so does one that hangs instead of failing when an agent cannot start.
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/temp_dir.hpp"

namespace {

// The first shell block after the heading `title`.
std::string shell_block(const std::string& readme, const std::string& title) {
  const auto heading = readme.find("\n## " + title + "\n");
  if (heading == std::string::npos) return "";
  const std::string open = "```sh\n";
  const auto start = readme.find(open, heading);
  const auto end = readme.find("\n```", start + open.size());
  if (start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + open.size(), end - start - open.size() + 1);
}

struct WalkThrough {
  int status = -1;  // the exit status, -1 when it did not exit
  std::string printed;
  std::chrono::steady_clock::duration took{};
};

// Runs the walk-through with `agent` as TAVORIN_AGENT. The README's fixed ports
// lie in the ephemeral range that tests running alongside draw from, so it gets a
// network namespace (and so a port space) of its own; a hung wait loop ends at
// the time limit.
WalkThrough walk_through(const std::string& agent) {
  std::ifstream in(TAVORIN_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), {});
  const std::string block = shell_block(readme, "Quick start: two agents on one machine");
  if (block.empty()) return WalkThrough{.printed = "no shell block under the quick start's heading"};

  TempDir dir("tavorin-readme");
  const auto script = dir.path() / "walk.sh";
  std::ofstream(script) << block;
  const auto output = dir.path() / "output";
  const std::string command = "TAVORIN_AGENT='" + agent + "' " + TAVORIN_NETNS_RUN +
                              " timeout 120 bash " + script.string() + " > " +
                              output.string() + " 2>&1";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  WalkThrough run;
  run.took = std::chrono::steady_clock::now() - start;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream out(output);
  run.printed.assign((std::istreambuf_iterator<char>(out)), {});
  return run;
}

TEST(Readme, TwoAgentsWalkThroughWorksAsWritten) {
  const WalkThrough run = walk_through(TAVORIN_AGENT_BINARY);
  EXPECT_EQ(run.status, 0) << run.printed;
  for (const char* line : {"alpha is up at http://127.0.0.1:38771", "alpha and beta are paired",
                           "messages went both ways", "beta's file arrived whole: ",
                           "alpha's file arrived whole: ", "walk-through done"}) {
    EXPECT_NE(run.printed.find(line), std::string::npos) << line << "\n" << run.printed;
  }
}

// An agent that cannot start must end the walk-through at once with a failure
// that names the step, not after its waits or the test's time limit.
TEST(Readme, WalkThroughFailsLoudlyWhenAnAgentCannotStart) {
  const WalkThrough run = walk_through("/bin/false");
  EXPECT_NE(run.status, 0) << run.printed;
  EXPECT_NE(run.printed.find("FAILED: alpha ended with status 1"), std::string::npos) << run.printed;
  EXPECT_LT(run.took, std::chrono::seconds(30)) << run.printed;
}

}  // namespace
