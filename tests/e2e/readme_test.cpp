// The README's walk-through with two agents is run exactly as written, against
// the agent this build made: a walk-through that no longer works fails here.
#include <stdlib.h>
#include <sys/wait.h>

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

TEST(Readme, TwoAgentsWalkThroughWorksAsWritten) {
  std::ifstream in(TAVORIN_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), {});
  const std::string block = shell_block(readme, "Two agents on one machine");
  ASSERT_FALSE(block.empty());

  TempDir dir("tavorin-readme");
  const auto script = dir.path() / "walk.sh";
  std::ofstream(script) << block;
  const auto output = dir.path() / "output";
  ::setenv("TAVORIN_AGENT", TAVORIN_AGENT_BINARY, 1);
  // Every step must succeed; a hung wait loop ends at the time limit. The README's
  // fixed ports lie in the ephemeral range that tests running alongside draw from,
  // so the walk-through gets a network namespace (and so a port space) of its own.
  const std::string command = std::string(TAVORIN_NETNS_RUN) + " timeout 120 bash -e " +
                              script.string() + " > " + output.string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(output);
  const std::string printed((std::istreambuf_iterator<char>(out)), {});
  ASSERT_TRUE(WIFEXITED(status)) << printed;
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
  EXPECT_NE(printed.find("file arrived whole"), std::string::npos) << printed;
}

}  // namespace
