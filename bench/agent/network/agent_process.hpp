#pragma once
// A real `tavorin-agent` process for the benchmarks that drive one from
// outside, and what /proc tells of it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace network_bench {

// The agent on `data` with `--no-mdns` and `extra` arguments, its standard
// output and error in `data`/agent.out; stopped with SIGTERM and waited for
// when this goes.
class AgentProcess {
 public:
  AgentProcess(const std::string& binary, const std::filesystem::path& data,
               const std::vector<std::string>& extra);
  AgentProcess(AgentProcess&& other) noexcept;
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess();

  pid_t pid() const { return pid_; }
  // The ports of its ready line ("... ready at http://127.0.0.1:H (TCP T)"),
  // waited for up to 20 s; nothing when it did not come.
  struct Ports {
    std::uint16_t http = 0;
    std::uint16_t tcp = 0;
  };
  std::optional<Ports> ready() const;

  // How a stop went: SIGTERM, then SIGKILL when the agent had not exited
  // within the grace.
  struct Exit {
    double seconds = 0;            // from SIGTERM to the exit (or to the kill)
    bool killed = false;           // the grace passed and SIGKILL ended it
    int status = 0;                // waitpid's status
    std::string describe() const;  // "status 0 after 0.21 s", ...
  };
  // Stops the agent now; nothing is left for the destructor.
  Exit terminate(std::chrono::seconds grace);

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// `key` ("VmRSS", "VmHWM", ...) of /proc/PID/status in KiB, -1 when absent.
long status_kib(pid_t pid, const char* key);
// The descriptors the process holds open.
int open_descriptors(pid_t pid);
// User and system CPU time of the process so far.
double cpu_seconds(pid_t pid);

}  // namespace network_bench
