#pragma once
// A real `tavorin-agent` process for the benchmarks that drive one from
// outside, and what /proc tells of it.
#include <sys/types.h>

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

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

// `key` ("VmRSS", "VmHWM", ...) of /proc/PID/status in KiB, -1 when absent.
long status_kib(pid_t pid, const char* key);
// User and system CPU time of the process so far.
double cpu_seconds(pid_t pid);

}  // namespace network_bench
