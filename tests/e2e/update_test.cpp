// The whole update as processes: an agent running from its bundle finds a
// newer release on the test's site and hands over to the update helper; the
// helper exchanges the bundles and starts the new version on the same port,
// or, when the new version does not come up, puts the old one back and starts
// it again. The agents are copies of the test builds without their debug data,
// which would more than double the package to download, unpack and verify.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/upgrade/leftovers.hpp"
#include "agent/upgrade/lock_file.hpp"
#include "bundle_signer.hpp"
#include "harness.hpp"
#include "main/temp_dir.hpp"
#include "release_offer.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr char previous[] = "0.2.0-preview.5";
constexpr char next[] = "0.2.0-preview.6";
// The product's own port, which a test must never take from a running agent.
constexpr std::uint16_t product_port = 38761;

// Whole, in one read: the executables are over 100 MB.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out(fs::file_size(path), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The file's identity: the same file again after the bundles went back and forth.
std::pair<dev_t, ino_t> identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// A port that is free now; the agents are told it explicitly, since an
// installation on port 0 cannot update itself.
std::uint16_t free_port() {
  for (;;) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(s);
    if (!bound) throw std::runtime_error("no free port");
    if (ntohs(addr.sin_port) != product_port) return ntohs(addr.sin_port);
  }
}

// The agent builds carry sanitizer debug data of some 160 MB; a copy without
// it runs the same and zips small.
void strip_copy(const fs::path& from, const fs::path& to) {
  const std::string command = "objcopy --strip-debug '" + from.string() + "' '" + to.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  fs::permissions(to, fs::perms(0755));
}

// A bundle with `agent` as its executable: a script ("*.sh") as it is, a build
// stripped.
void make_bundle(const fs::path& bundle, const fs::path& agent) {
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_directories(bundle / "Contents" / "Resources" / "web");
  std::ofstream(bundle / "Contents" / "Info.plist") << "<plist/>";
  std::ofstream(bundle / "Contents" / "Resources" / "web" / "index.html") << "<html>";
  const fs::path executable = bundle / "Contents" / "MacOS" / "tavorin-agent";
  if (agent.extension() == ".sh") {
    fs::copy_file(agent, executable);
    fs::permissions(executable, fs::perms(0755));
  } else {
    strip_copy(agent, executable);
  }
}

// Processes whose executable lies under `root`: the agents and helpers that
// the test's agent started, which are not the test's children.
std::vector<pid_t> processes_under(const fs::path& root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec) continue;
    if (exe.string().starts_with(root.string() + "/")) out.push_back(std::stoi(name));
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::clear_proxy_environment();
    apps = dir.path() / "apps";
    install = apps / "Tavorin.app";
    make_bundle(install, TAVORIN_TESTBED);
    installed_before = identity(executable());

    // The agent, the helper it starts and the helper's agents all read the
    // test's site and waits from this file.
    const fs::path config = dir.path() / "update-config.json";
    std::ofstream(config) << R"({"release_base":")" << site.base() << R"(","api_base":")"
                          << site.base() << R"(/api","account":"tavorin","repository":"agent",)"
                          << R"("public_key":")" << signer::public_hex(seed) << R"(",)"
                          << R"("ready_wait_ms":5000,"agent_lock_wait_ms":20000,)"
                          << R"("health_window_ms":20000,"drain_deadline_ms":2000})";
    ::setenv("TAVORIN_TEST_UPDATE_CONFIG", config.c_str(), 1);

    agent.emplace(dir.path(), "data",
                  Launch{.binary = executable().string(),
                         .http_port = free_port(),
                         .web_dir = install / "Contents" / "Resources" / "web"});
  }

  void TearDown() override {
    agent.reset();
    // What the helper started runs on its own: found by its executable, ended by PID.
    for (const pid_t pid : processes_under(dir.path())) ::kill(pid, SIGTERM);
    if (!wait_until([&] { return processes_under(dir.path()).empty(); }, 20s)) {
      for (const pid_t pid : processes_under(dir.path())) ::kill(pid, SIGKILL);
      ADD_FAILURE() << "agents of the update did not end on SIGTERM";
    }
    ::unsetenv("TAVORIN_TEST_UPDATE_CONFIG");
  }

  fs::path executable() const { return install / "Contents" / "MacOS" / "tavorin-agent"; }
  fs::path data() const { return agent->data_dir(); }

  // The site offers the next version: a signed bundle whose executable is `next_agent`.
  void offer(const fs::path& next_agent) {
    const fs::path source = dir.path() / "release" / "Tavorin.app";
    make_bundle(source, next_agent);
    signer::sign(source, seed);
    fake::offer(site, std::string("v") + next, fake::zip_bundle(source));
  }

  // Starts the agent, finds the release and applies it; the agent must hand
  // over, close its stream and end with status 0.
  void apply() {
    agent->start();
    const Reply check = agent->send("POST", "/api/v1/updates/check");
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, std::string(R"({"status":"available","version":")") + next + R"("})");
    const Reply reply =
        agent->send("POST", "/api/v1/updates/apply", std::string(R"({"version":")") + next + "\"}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(R"({"version":")") + next + "\"}");
    EXPECT_TRUE(agent->stream_ends(10s));
    EXPECT_EQ(agent->wait_exit(20s), std::optional<int>(0));
  }

  // The health answer on the agent's port once it is `expected`; the last
  // answer (or "") when the wait runs out.
  std::string health_when(const std::string& expected) const {
    std::string last;
    wait_until(
        [&] {
          try {
            last = agent->get("/api/v1/health").body;
          } catch (const std::exception&) {
            last.clear();  // nobody listens between the two agents
          }
          return last == expected;
        },
        30s);
    return last;
  }

  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename().string().starts_with(".tavorin-upgrade-")) out.push_back(e.path());
    return out;
  }

  // The helper has ended: it removes the staging folder, then lets go of
  // "update.lock" as it exits.
  bool helper_done() const {
    if (!staging_folders().empty()) return false;
    try {
      upgrade::LockFile lock = upgrade::LockFile::open(data() / "update.lock");
      lock.try_lock_exclusive();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  TempDir dir{"tavorin-update"};
  fake::Site site;
  signer::Seed seed = signer::generate();
  fs::path apps, install;
  std::pair<dev_t, ino_t> installed_before;
  std::optional<Agent> agent;
};

TEST_F(Update, NewVersionTakesOverTheSamePort) {
  const fs::path next_build = TAVORIN_TESTBED_NEXT;
  offer(next_build);
  apply();
  const std::string updated =
      std::string(R"({"service":"tavorin","status":"ok","version":")") + next + "\"}";
  EXPECT_EQ(health_when(updated), updated);
  EXPECT_TRUE(wait_until([&] { return helper_done(); }, 20s));
  EXPECT_TRUE(read_file(executable()) == read_file(dir.path() / "release" / "Tavorin.app" /
                                                   "Contents" / "MacOS" / "tavorin-agent"))
      << "the installed executable is not the next build";
  EXPECT_FALSE(fs::exists(data() / "update-failed"));
}

TEST_F(Update, NewVersionThatDoesNotComeUpIsRolledBack) {
  const fs::path script = dir.path() / "exits.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 3\n";
  offer(script);
  apply();
  const std::string restored = std::string(R"({"service":"tavorin","status":"ok",)") +
                               R"("update_failed_version":")" + next + R"(","version":")" +
                               previous + "\"}";
  EXPECT_EQ(health_when(restored), restored);
  EXPECT_TRUE(wait_until([&] { return helper_done(); }, 20s));
  EXPECT_EQ(read_file(data() / "update-failed"), next);
  EXPECT_EQ(identity(executable()), installed_before);
  EXPECT_TRUE(read_file(data() / "logs" / "update.log")
                  .ends_with("Error: Tavorin process stopped before it was ready\n"))
      << read_file(data() / "logs" / "update.log");
}

// SIGTERM while the release site stalls the package: the agent ends within
// its drain bound, not at the package's time-out, and leaves no staging folder.
TEST_F(Update, SigtermDuringAStalledDownloadEndsWithinTheDrain) {
  fake::offer(site, std::string("v") + next, "a package that never arrives", /*hold=*/true);
  agent->start();
  // Joined however the test ends: the stop closes its connection.
  std::jthread applying([&] {
    try {
      agent->send("POST", "/api/v1/updates/apply", std::string(R"({"version":")") + next + "\"}");
    } catch (const std::exception&) {
      // The stop closes the connection before any answer.
    }
  });
  EXPECT_TRUE(site.wait_for_requests(3, 20s));
  EXPECT_EQ(staging_folders().size(), 1u);
  const auto stopped_at = std::chrono::steady_clock::now();
  agent->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 12s);
  applying.join();
  EXPECT_TRUE(staging_folders().empty());
  site.release();
}

// Folders that a killed agent or helper left beside the bundle go at the next
// start; one a helper or preparation holds, and a link named like one, stay.
TEST_F(Update, LeftoverStagingFoldersGoAtStartUp) {
  const fs::path left = apps / ".tavorin-upgrade-Left01";
  fs::create_directories(left / "unpacked" / "linux" / "Tavorin.app" / "Contents");
  std::ofstream(left / "package.zip") << "part of a package";
  for (int i = 0; i < 20; ++i)
    fs::create_directories(apps / (".tavorin-upgrade-more" + std::to_string(10 + i)));
  const fs::path held = apps / ".tavorin-upgrade-held02";
  fs::create_directories(held / "next");
  const upgrade::Fd holder = upgrade::hold_staging(held);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", apps / ".tavorin-upgrade-link03");

  agent->start();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held / "next"));
  EXPECT_TRUE(fs::is_symlink(apps / ".tavorin-upgrade-link03"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(apps / ".tavorin-upgrade-more29"));
  // One line for the sweep, however many folders went. The log's writer has its
  // own thread: the line may reach the file after the agent is ready.
  const std::string line =
      "INFO tavorin_agent::updates: removed leftover update folders count=21 parent=" +
      apps.string() + "\n";
  std::string logs;
  EXPECT_TRUE(agent->wait_for(
      [&] {
        logs = logs_of(data());
        return logs.find(line) != std::string::npos;
      },
      10s))
      << logs;
  EXPECT_EQ(logs.find("leftover update folder"), logs.rfind("leftover update folder")) << logs;
  EXPECT_EQ(logs.find(left.string()), std::string::npos) << logs;
  EXPECT_EQ(logs.find(held.string()), std::string::npos) << logs;
}

}  // namespace
}  // namespace e2e
