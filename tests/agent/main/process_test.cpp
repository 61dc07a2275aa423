// The executable itself: exit statuses and which stream each text goes to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/upgrade/lock_file.hpp"
#include "agent_child.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// status stays -1 when the command did not exit normally, for example when a signal ended it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class AgentProcess : public testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the binary through the shell with TAVORIN_UPGRADE_START removed from its environment,
  // sends both streams to files in the temporary folder and reads them back. args is pasted into
  // the command unquoted, so callers quote paths themselves.
  Outcome run(const std::string& args) {
    std::string command = std::string("env -u TAVORIN_UPGRADE_START '") + TAVORIN_AGENT_BINARY +
                          "' " + args + " >'" + (dir_ / "out").string() + "' 2>'" +
                          (dir_ / "err").string() + "'";
    int raw = std::system(command.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }

  TempDir tmp_{"agent-process"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AgentProcess, HelpVersionAndUsageErrors) {
  Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--http-port HTTP_PORT"));
  EXPECT_EQ(help.err, "");

  Outcome version = run("-V");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tavorin-agent 0.2.0-preview.5\n");

  // 0x10 is refused by the parser, before the data directory would be created.
  Outcome usage = run("--http-port 0x10 --data-dir '" + (dir_ / "data").string() + "'");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_THAT(usage.err, HasSubstr("--help"));
  // Nothing is touched on a usage error.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(AgentProcess, SecondAgentEndsWithStatusOneAndTheCause) {
  fs::create_directory(dir_ / "data");
  auto held = upgrade::LockFile::open(dir_ / "data" / "agent.lock");
  // Holding agent.lock from the test process makes the directory taken, so the agent must refuse
  // before creating logs.
  held.try_lock_exclusive();

  Outcome second = run("--data-dir '" + (dir_ / "data").string() + "'");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_THAT(
      second.err,
      StartsWith("Error: another Tavorin agent uses this data directory\n\nCaused by:\n    "));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "logs"));

  held.close();
  AgentChild first(
      {"--data-dir", (dir_ / "data").string(), "--no-mdns", "--http-port", "0", "--tcp-port", "0"});
  ASSERT_TRUE(first.ready_line()) << first.err();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "logs"));
  // While it runs, a second agent is refused and leaves its files alone.
  Outcome refused = run("--data-dir '" + (dir_ / "data").string() + "' --no-mdns");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, StartsWith("Error: another Tavorin agent uses this data directory\n"));
  // SIGTERM must end the agent with status 0 and nothing on standard error.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.err(), "");
}

}  // namespace
