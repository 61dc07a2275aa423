/*
 * Tests `upgrade::run_helper`, which applies a staged update: it exchanges the staged bundle with
 * the installed one, starts the installed agent and waits for its health answer, and exchanges
 * back and restarts the old agent when that fails. Each Helper test builds a root with an
 * installed "old" bundle, a staged "new" bundle, a job.json and a data folder; both bundles hold a
 * copy of the fake agent, whose behaviour file decides whether it serves, exits, stays silent or
 * leaves a decoy. Agents append their pids, arguments and start mark to one record file, read per
 * bundle label by `started`, and TearDown ends the processes listed there. Other tests cover the
 * lock-table reader `holds_lock`, early exits, update.lock and argument handling.
 */
#include "agent/upgrade/helper.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "agent/upgrade/lock_file.hpp"
#include "protocol/error.hpp"
#include "support/own_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The new agent must report `next`; a restored agent reports `previous`.
constexpr std::string_view previous = "0.2.0-preview.5";
constexpr std::string_view next = "0.2.0-preview.6";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Binding port 0 on loopback lets the kernel choose an unused port, which getsockname reads back;
// the socket is closed so a fake agent can bind that port.
uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// How a fake bundle's agent behaves.
struct Behaviour {
  std::string mode = "serve";  // serve, exit, silent, decoy, escaped-decoy
  std::string service = "tavorin";
  std::string version{};
};

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep separate runs and tests apart; remove_all clears what an earlier
    // run left.
    root = fs::temp_directory_path() /
           ("helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    install = root / "apps" / "Tavorin.app";
    // The stage lies beside the installed bundle inside "apps".
    stage = root / "apps" / ".tavorin-upgrade-abc123";
    data = root / "data";
    fs::create_directories(data);
    fs::create_directories(stage);
    port = free_port();
    record = root / "started";
    ::setenv("FAKE_AGENT_RECORD", record.c_str(), 1);
    make_bundle(install, "old", {.version = std::string(previous)});
    make_bundle(stage / "next", "new", {.version = std::string(next)});
    // The job names the install path, data root, working folder, origin on the chosen port, and
    // the target and previous versions.
    std::ofstream(stage / "job.json")
        << R"({"install":")" << install.string() << R"(","root":")" << data.string()
        << R"(","cwd":")" << root.string() << R"(","origin":"http://127.0.0.1:)" << port
        << R"(","version":")" << next << R"(","previous":")" << previous << R"("})";
    // A short lock wait and health window keep the failing cases quick.
    config.agent_lock_wait = 300ms;
    config.health_window = 2s;
  }

  void TearDown() override {
    // Agents the helper started run on their own; each records its PID.
    for (const char* label : {"old", "new"}) {
      // Only "pid=" and "decoy=" lines name processes; each pid goes to kill_if_under together
      // with the root, argument and mark lines being skipped.
      std::istringstream in(started(label));
      for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (!line.starts_with("pid=") && !line.starts_with("decoy=")) continue;
        test_support::kill_if_under(std::stoi(line.substr(eq + 1)), root);
      }
    }
    fs::remove_all(root);
  }

  void make_bundle(const fs::path& bundle, const std::string& label, const Behaviour& b) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "label") << label;
    // FAKE_AGENT is the fake agent's path; it becomes the bundle's agent executable.
    fs::copy_file(FAKE_AGENT, bundle / "Contents" / "MacOS" / "tavorin-agent");
    behave(bundle, b);
  }
  void behave(const fs::path& bundle, const Behaviour& b) {
    // One line "<mode> <port> <service> <version>"; an empty version leaves the last field blank.
    std::ofstream(bundle / "Contents" / "MacOS" / "behaviour")
        << b.mode << " " << port << " " << b.service << " " << b.version;
  }

  // A fresh test folder whose bundles' agents behave as given.
  void fresh(const Behaviour& old_agent, const Behaviour& next_agent) {
    // Ends the previous case's agents and rebuilds root, bundles, job and record before setting
    // both behaviours.
    TearDown();
    SetUp();
    behave(install, old_agent);
    behave(stage / "next", next_agent);
  }

  // "ok" or "error: <outermost> | <cause>..." of the helper.
  std::string run(upgrade::HelperSeams seams = {}) {
    // Errors become "error:" followed by each chain message, outermost first, each ending in " |",
    // so a case can match by prefix, e.g. "error: could not replace application |".
    try {
      return upgrade::run_helper({"--apply-prepared-update", stage.string(), "--http-port",
                                  std::to_string(port), "--data-dir", data.string()},
                                 config, seams)
                 ? "ok"
                 : "not the helper";
    } catch (const tavorin::Error& e) {
      std::string out = "error:";
      for (const std::string& m : e.chain()) out += " " + m + " |";
      return out;
    }
  }

  // Which bundle is installed, and which labels' agents started.
  std::string installed() const { return read_file(install / "Contents" / "label"); }
  // What the agents of the bundle `label` recorded, one "key=value" a line.
  std::string started(const std::string& label) const {
    // Record lines are "<label> key=value"; the label and its space are stripped, and an absent
    // record gives "".
    std::ifstream in(record);
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(label + " ")) out += line.substr(label.size() + 1) + "\n";
    return out;
  }

  fs::path root, install, stage, data, record;
  uint16_t port = 0;
  upgrade::Config config;
};

TEST_F(Helper, OutcomeTable) {
  struct Case {
    const char* name = "";
    Behaviour next_agent{.version = std::string(next)};
    Behaviour old_agent{.version = std::string(previous)};
    upgrade::HelperSeams seams{};
    bool hold_agent_lock = false;
    bool failed_unwritable = false;
    std::string expected{};  // "ok" or the start of the error chain
    std::string installed{};
    bool old_started = false;
    bool new_started = false;
    std::string failed{};  // content of "update-failed", "-" for none
    bool stage_kept = false;
  };
  // The chain start when agent.lock stays held past agent_lock_wait.
  const std::string lock_busy = "error: previous Tavorin did not stop |";
  // fail_exchange picks which exchange fails: 1 is the forward one, which leaves the old bundle in
  // place, restarts it and removes the stage; 2 is the exchange back, which leaves the new bundle
  // installed, keeps the stage and writes no "update-failed". When the new agent does not come up,
  // the old one is restarted and "update-failed" holds the failed version; the stage is kept only
  // where recovery itself failed or could not be recorded.
  const Case cases[] = {
      {.name = "new version comes up",
       .expected = "ok",
       .installed = "new",
       .old_started = false,
       .new_started = true,
       .failed = "-",
       .stage_kept = false},
      {.name = "agent.lock held past the wait",
       .hold_agent_lock = true,
       .expected = lock_busy,
       .installed = "old",
       .old_started = false,
       .new_started = false,
       .failed = std::string(next),
       .stage_kept = true},
      {.name = "first exchange fails",
       .seams = {.fail_exchange = 1},
       .expected = "error: could not replace application |",
       .installed = "old",
       .old_started = true,
       .new_started = false,
       .failed = std::string(next),
       .stage_kept = false},
      {.name = "new version answers another version",
       .next_agent = {.version = "0.2.0-preview.7"},
       .expected = "error: Tavorin process did not become ready |",
       .installed = "old",
       .old_started = true,
       .new_started = true,
       .failed = std::string(next),
       .stage_kept = false},
      {.name = "new agent is another service",
       .next_agent = {.service = "other", .version = std::string(next)},
       .expected = "error: Tavorin process did not become ready |",
       .installed = "old",
       .old_started = true,
       .new_started = true,
       .failed = std::string(next),
       .stage_kept = false},
      {.name = "neither comes up",
       .next_agent = {.mode = "silent"},
       .old_agent = {.mode = "silent"},
       .expected =
           "error: restored Tavorin could not start | Tavorin process did not become ready |",
       .installed = "old",
       .old_started = true,
       .new_started = true,
       .failed = std::string(next),
       .stage_kept = true},
      {.name = "exchange back fails",
       .next_agent = {.mode = "silent"},
       .seams = {.fail_exchange = 2},
       .expected = "error: could not replace application |",
       .installed = "new",
       .old_started = false,
       .new_started = true,
       .failed = "-",
       .stage_kept = true},
      {.name = "update-failed cannot be written",
       .next_agent = {.mode = "silent"},
       .failed_unwritable = true,
       .expected = "error: Is a directory",
       .installed = "old",
       .old_started = true,
       .new_started = true,
       .failed = "-",
       .stage_kept = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.old_agent, c.next_agent);
    std::optional<upgrade::LockFile> agent_lock;
    if (c.hold_agent_lock) {
      // An exclusive hold on agent.lock acts as a previous agent that never stopped.
      agent_lock.emplace(upgrade::LockFile::open(data / "agent.lock"));
      agent_lock->try_lock_exclusive();
    }
    // A folder at the "update-failed" path makes writing that file fail with "Is a directory".
    if (c.failed_unwritable) fs::create_directory(data / "update-failed");
    const std::string outcome = run(c.seams);
    EXPECT_TRUE(outcome.starts_with(c.expected)) << outcome;
    EXPECT_EQ(installed(), c.installed);
    EXPECT_EQ(!started("old").empty(), c.old_started);
    EXPECT_EQ(!started("new").empty(), c.new_started);
    if (c.old_started) {
      // "mark=set" means the restored agent was started with TAVORIN_UPGRADE_START in its
      // environment.
      EXPECT_NE(started("old").find("mark=set"), std::string::npos);
    }
    if (c.new_started) {
      // The new agent receives the helper's --http-port and its value as consecutive arguments.
      EXPECT_NE(started("new").find("arg=--http-port\narg=" + std::to_string(port) + "\n"),
                std::string::npos);
    }
    if (c.failed == "-") {
      EXPECT_FALSE(fs::is_regular_file(data / "update-failed"));
    } else {
      EXPECT_EQ(read_file(data / "update-failed"), c.failed);
    }
    EXPECT_EQ(fs::exists(stage), c.stage_kept);
    // "update.lock" is free once the helper has ended.
    upgrade::LockFile update_lock = upgrade::LockFile::open(data / "update.lock");
    EXPECT_NO_THROW(update_lock.try_lock_exclusive());
  }
}

// Signal 0 checks only that the process exists and may be signalled.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// A new agent that leaves a child answering as the old version: the roll-back
// ends the new agent's whole group, and only the restored agent's own answer
// (it holds the data directory's lock) counts.
TEST_F(Helper, RollBackTrustsOnlyTheRestoredAgent) {
  struct Case {
    const char* name;
    Behaviour next_agent;
    Behaviour old_agent;
    std::string expected;
    bool decoy_ends;
    bool old_holds_lock;
  };
  const Case cases[] = {
      {"child in the agent's group",
       {.mode = "decoy", .version = std::string(previous)},
       {.version = std::string(previous)},
       "error: Tavorin process did not become ready |",
       true,
       true},
      {"child in a session of its own",
       {.mode = "escaped-decoy", .version = std::string(previous)},
       {.mode = "silent"},
       "error: restored Tavorin could not start | Tavorin process did not become ready |",
       false,
       false},
  };
  // With the decoy in the new agent's group, ending that group ends it, and the old agent takes
  // agent.lock and answers, so only the forward step fails; an escaped decoy lives on, holding
  // agent.lock and answering as the previous version, yet the silent restored agent holds no lock,
  // so the roll-back is reported as failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.old_agent, c.next_agent);
    EXPECT_EQ(run(), c.expected);
    EXPECT_EQ(installed(), "old");
    std::istringstream in(started("new"));
    pid_t decoy = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("decoy=")) decoy = std::stoi(line.substr(6));
    ASSERT_NE(decoy, 0);
    EXPECT_EQ(alive(decoy), !c.decoy_ends);
    pid_t old_pid = 0;
    std::istringstream old_in(started("old"));
    for (std::string line; std::getline(old_in, line);)
      if (line.starts_with("pid=")) old_pid = std::stoi(line.substr(4));
    ASSERT_NE(old_pid, 0);
    // Without a table path, holds_lock reads the system's lock table.
    EXPECT_EQ(upgrade::holds_lock(old_pid, data / "agent.lock"), c.old_holds_lock);
  }
}

// The lock holder comes from the kernel's lock table, which needs no access
// to the agent: a helper run as an unprivileged user (as nobody, in a child
// process) accepts its non-dumpable agent, whose /proc entries it cannot read.
TEST_F(Helper, UnreadableAgentIsSeenHoldingTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  constexpr uid_t nobody = 65534;
  ::setenv("FAKE_AGENT_UNDUMPABLE", "1", 1);
  // The unprivileged child must be able to write the stage, data folder and record, so the whole
  // root is handed to that user.
  ASSERT_EQ(::lchown(root.c_str(), nobody, nobody), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
  const fs::path outcome = root / "outcome";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups are dropped before the gid and the gid before the uid, since after setuid the others
    // could no longer be changed; exit status 2 marks a failed step.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    std::ofstream(outcome) << run();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::unsetenv("FAKE_AGENT_UNDUMPABLE");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(outcome), "ok");
  EXPECT_EQ(installed(), "new");
  EXPECT_TRUE(started("old").empty());
  EXPECT_FALSE(fs::exists(data / "update-failed"));
}

// Where the table cannot be read the health answer counts alone, as it did
// before the lock was checked, and the helper says so: a good agent is never
// ended for a check that could not be made.
TEST_F(Helper, UnreadableLockTableLeavesTheHealthAnswer) {
  ::testing::internal::CaptureStderr();
  // A table path that does not exist makes the lock check impossible.
  const std::string outcome = run({.lock_table = root / "no-such-table"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(installed(), "new");
  EXPECT_TRUE(started("old").empty());
  EXPECT_NE(said.find("WARN tavorin_agent::updates: could not tell which process holds "
                      "agent.lock, the health answer counts alone error=No such file"),
            std::string::npos)
      << said;
}

TEST(LockTable, OnlyAWriteFlockByTheProcessOnTheFileCounts) {
  // A lock file and a hand-written table in a temporary folder, so lines can be matched against
  // the file's real inode.
  const fs::path dir = fs::temp_directory_path() / ("lock-table-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path lock = dir / "agent.lock";
  std::ofstream(lock) << "";
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  const std::string ino = std::to_string(st.st_ino);
  const fs::path table = dir / "locks";
  auto holds = [&](const std::string& text) {
    std::ofstream(table, std::ios::trunc) << text;
    return upgrade::holds_lock(4242, lock, table);
  };
  // The rest of a lock line: device and inode of the lock file, then the locked range.
  const std::string file = " fd:01:" + ino + " 0 EOF\n";
  // Only the second line matches; the first is a POSIX lock on another file.
  EXPECT_TRUE(
      holds("1: POSIX  ADVISORY  WRITE 17 08:02:99 0 EOF\n2: FLOCK  ADVISORY  WRITE 4242" + file));
  // The last line without its end, and after a line longer than the buffer.
  EXPECT_TRUE(
      holds(std::string(20000, 'x') + "\n3: FLOCK  ADVISORY  WRITE 4242 fd:01:" + ino + " 0 EOF"));
  EXPECT_FALSE(holds("1: FLOCK  ADVISORY  READ  4242" + file));
  EXPECT_FALSE(holds("1: FLOCK  ADVISORY  WRITE 4243" + file));
  // An inode with an extra trailing digit is another file and must not match as a prefix.
  EXPECT_FALSE(holds("1: FLOCK  ADVISORY  WRITE 4242 fd:01:" + ino + "0 0 EOF\n"));
  EXPECT_FALSE(holds("1: POSIX  ADVISORY  WRITE 4242" + file));
  // A waiter holds nothing.
  EXPECT_FALSE(holds("1: -> FLOCK  ADVISORY  WRITE 4242" + file));
  // A line cut by the buffer does not start a lock line with its rest.
  EXPECT_FALSE(holds(std::string(8192, 'x') + "1: FLOCK  ADVISORY  WRITE 4242" + file));
  // A missing lock file yields false, whereas an unreadable table throws.
  EXPECT_FALSE(upgrade::holds_lock(4242, dir / "missing.lock", table));
  EXPECT_THROW(upgrade::holds_lock(4242, lock, dir / "no-table"), tavorin::Error);
  // The real table, of this process's own lock.
  upgrade::LockFile held = upgrade::LockFile::open(lock);
  held.try_lock_exclusive();
  // A live flock by this process appears in the system table under its own pid only, and not once
  // it is closed.
  EXPECT_TRUE(upgrade::holds_lock(::getpid(), lock));
  EXPECT_FALSE(upgrade::holds_lock(::getpid() + 1, lock));
  held.close();
  EXPECT_FALSE(upgrade::holds_lock(::getpid(), lock));
  fs::remove_all(dir);
}

TEST_F(Helper, EarlyExitIsNoticedBeforeTheWindowEnds) {
  behave(stage / "next", {.mode = "exit"});
  // A long window shows the exit is seen from the process ending, not from the window running out.
  config.health_window = 20s;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(run().starts_with("error: Tavorin process stopped before it was ready |"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(installed(), "old");
}

TEST_F(Helper, StartingAgentBlocksTheHelperBeforeReady) {
  upgrade::LockFile starting = upgrade::LockFile::open(data / "update.lock");
  // A shared hold on update.lock stands for an agent that is still starting; the helper must then
  // fail before marking the stage "ready", installing or starting anything.
  starting.try_lock_shared();
  EXPECT_TRUE(run().starts_with("error: "));
  EXPECT_FALSE(fs::exists(stage / "ready"));
  EXPECT_EQ(installed(), "old");
  EXPECT_TRUE(started("old").empty());
}

TEST_F(Helper, ArgumentsDecideTheMode) {
  // run_helper returns false, meaning it did not act as the helper, unless the exact
  // --apply-prepared-update flag is given.
  EXPECT_FALSE(upgrade::run_helper({}, config));
  EXPECT_FALSE(upgrade::run_helper({"--apply-prepared-update-x", stage.string()}, config));
  EXPECT_FALSE(upgrade::run_helper({"--http-port", "1"}, config));
  // As a process: the flag alone ends the agent with the report, status 1.
  const std::string command = std::string(AGENT_BINARY) + " --apply-prepared-update 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(out, "Error: missing update stage\n");
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
