#pragma once
// Ends a process a test's code started but does not own as a child (an agent an
// update helper started, say), found by the PID it recorded. That process may
// have ended and been reaped by someone else long ago, and on a busy machine
// its PID may by now belong to any process: another test's agent. So the
// process is signalled through a pidfd, and only while its executable still
// lies under the test's own folder.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// SIGKILLs `pid` when it runs an executable under `folder`, then reaps it when
// it is a child of ours. False when it was not signalled.
inline bool kill_if_under(pid_t pid, const std::filesystem::path& folder) {
  // Opened before the check, the pidfd names the process checked even if the
  // PID is taken again in between.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  std::error_code ec;
  const std::string exe =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  const bool ours = !ec && exe.starts_with(folder.string() + "/");
  const bool killed = ours && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  ::close(pidfd);
  if (killed) ::waitpid(pid, nullptr, 0);
  return killed;
}

}  // namespace test_support
