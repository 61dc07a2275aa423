/*
 * Starts the agent binary with posix_spawn, with its standard output and error sent to one file in
 * the data directory, and stops it with SIGTERM, then SIGKILL once a grace has passed. `ready`
 * polls the first line of that file for the two ports. `terminate` records how the stop went and
 * sets the pid to -1, as a move does for the source, so the destructor then does nothing. The free
 * functions read /proc files of any process by pid.
 */
#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

namespace network_bench {

AgentProcess::AgentProcess(const std::string& binary, const std::filesystem::path& data,
                           const std::vector<std::string>& extra)
    : out_(data / "agent.out") {
  std::vector<std::string> args = {binary, "--data-dir", data.string(), "--no-mdns"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must outlive the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 1 is truncated on each start, so the first line that `ready` reads
  // always comes from this run.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error becomes a copy of descriptor 1, so both streams go to the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn does not search PATH, so `binary` must be a path; a failed spawn ends the whole
  // bench.
  if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::AgentProcess(AgentProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)) {}

AgentProcess::~AgentProcess() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<AgentProcess::Ports> AgentProcess::ready() const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // The file is reopened on each pass so that text written since the last try is seen; only the
    // first line is examined.
    std::ifstream in(out_);
    std::string line;
    if (std::getline(in, line)) {
      unsigned http = 0, tcp = 0;
      const auto at = line.find("http://127.0.0.1:");
      if (at != std::string::npos &&
          std::sscanf(line.c_str() + at, "http://127.0.0.1:%u (TCP %u)", &http, &tcp) == 2)
        return Ports{static_cast<std::uint16_t>(http), static_cast<std::uint16_t>(tcp)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

AgentProcess::Exit AgentProcess::terminate(std::chrono::seconds grace) {
  Exit exit;
  if (pid_ < 0) return exit;
  const auto start = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child runs, so the measured stop time has a
    // resolution of about 5 ms.
    if (::waitpid(pid_, &exit.status, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() - start >= grace) {
      exit.killed = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &exit.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // When the agent was killed, this includes the whole grace plus the wait after SIGKILL.
  exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pid_ = -1;
  return exit;
}

std::string AgentProcess::Exit::describe() const {
  char text[128];
  if (killed) {
    std::snprintf(text, sizeof text, "no exit within %.1f s: killed", seconds);
  } else if (WIFEXITED(status)) {
    std::snprintf(text, sizeof text, "exit status %d after %.2f s", WEXITSTATUS(status), seconds);
  } else {
    std::snprintf(text, sizeof text, "ended by signal %d after %.2f s",
                  WIFSIGNALED(status) ? WTERMSIG(status) : -1, seconds);
  }
  return text;
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(key) + ":", 0) == 0)
      return std::atol(line.c_str() + line.find(':') + 1);
  return -1;
}

int open_descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  // The error_code overloads make a vanished process count 0 instead of throwing; "." and ".." are
  // not listed.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is found and
  // two characters are skipped, landing on field 3.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second give 2.5
  // s.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace network_bench
