#pragma once
// Child processes of the updater (the update helper, and the agents the
// helper starts), started with posix_spawn, never fork: a forked copy of a
// threaded agent could deadlock before exec.
//
// A started child sees only descriptors 0-2 (0 and 1 the null device, 2 the
// null device or a given log), runs in a process group of its own (signals to
// the agent's group do not reach it), with an empty signal mask and every
// signal at its default action (an ignored SIGPIPE would survive exec).
// Every call blocks; errors are tavorin::Error I/O errors.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace upgrade {

struct Spawn {
  std::filesystem::path program;
  std::filesystem::path cwd;
  // argv[1..]; argv[0] is the program path.
  std::vector<std::string> args{};
  // Descriptor for standard error (it is duplicated, the caller keeps it);
  // the null device when absent.
  std::optional<int> stderr_fd{};
  // Set to "1" in the child's environment, replacing an entry already there.
  std::optional<std::string> mark{};
};

// A child that is not started yet: `program` in `cwd` on the null device.
Spawn background(std::filesystem::path program, std::filesystem::path cwd);

class Child {
 public:
  // Starts `spawn`; throws the spawn error.
  static Child start(const Spawn& spawn);

  Child(Child&& o) noexcept : pid_(o.pid_), ended_(o.ended_), reaped_(o.reaped_) { o.pid_ = -1; }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Lets the child go: it is neither killed nor waited for.
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // Whether it has ended, without waiting. An ended child is left unreaped
  // until terminate(), so its PID, which is also its group's id, stays ours.
  // Throws the query error.
  bool ended();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  friend void terminate(Child& child);
  pid_t pid_;
  bool ended_ = false;
  bool reaped_ = false;
};

// Ends the child's whole process group with SIGKILL (a child that has ended
// may have left members behind) and reaps the child, then waits for the
// group's members that are this process's children (see adopt_orphans), so
// nothing they held, a lock or a port, outlives the call. Never signals once
// the child is reaped. Throws the kill or wait error.
void terminate(Child& child);

// Makes this process the reaper of its descendants' orphans (Linux), so that
// terminate() can wait for a group whose leader's children outlived it.
void adopt_orphans();

struct ReadyWait {
  std::chrono::milliseconds limit = std::chrono::seconds(5);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
};

// Waits until "ready" is a regular file in `staging` while `helper` still
// runs. Throws "Tavorin process stopped before it was ready", "Tavorin
// process did not become ready" (after `wait.limit`) or the query error.
void wait_for(Child& helper, const std::filesystem::path& staging, ReadyWait wait = {});

// Exchanges `install` and `staging`/"next" in one atomic step (renameat2
// RENAME_EXCHANGE); calling it again exchanges them back. Throws "could not
// replace application" over the system error.
void replace(const std::filesystem::path& staging, const std::filesystem::path& install);

}  // namespace upgrade
