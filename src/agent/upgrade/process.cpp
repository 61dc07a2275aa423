/*
 * Starts the updater's children with posix_spawn and ends them, and exchanges the installed bundle
 * with the staged one. Child::start fixes the child's descriptors, working folder, process group,
 * signal state and environment. ended() polls without reaping, so a dead child's PID, which is
 * also its group's id, cannot be reused until terminate() kills the group and reaps it.
 */
#include "agent/upgrade/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/error.hpp"

extern char** environ;

namespace upgrade {

namespace fs = std::filesystem;

namespace {

// Owns the spawn attributes and file actions for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Every signal, glibc's own included: sigfillset leaves out the two that
// glibc uses inside threaded programs, and its spawn ignores those in the
// child before exec, an ignored disposition the program would then inherit.
sigset_t every_signal() {
  sigset_t all;
  sigemptyset(&all);
  // sigaddset refuses the signals glibc keeps for itself, so their bits are set by hand, signal n
  // at bit n-1. With 64-bit words, signal 33 lands in word 0 at bit 32 and signal 64 at bit 63.
  constexpr size_t word_bits = 8 * sizeof(all.__val[0]);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigaddset(&all, sig) != 0)
      all.__val[(sig - 1) / word_bits] |= 1UL << ((sig - 1) % word_bits);
  }
  return all;
}

void check(int rc) {
  if (rc != 0) throw tavorin::Error::io(rc);
}

}  // namespace

Spawn background(fs::path program, fs::path cwd) {
  return Spawn{.program = std::move(program), .cwd = std::move(cwd)};
}

Child Child::start(const Spawn& spawn) {
  SpawnSetup s;
  check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0));
  // File actions run in order: the log is copied onto 2 before closefrom closes everything from 3
  // up. A log descriptor of 3 or more therefore survives as 2, and only the child's copy of the
  // original is closed.
  if (spawn.stderr_fd)
    check(posix_spawn_file_actions_adddup2(&s.actions, *spawn.stderr_fd, 2));
  else
    check(posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0));
  check(posix_spawn_file_actions_addchdir_np(&s.actions, spawn.cwd.c_str()));
  check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

  sigset_t empty;
  sigemptyset(&empty);
  const sigset_t all = every_signal();
  check(posix_spawnattr_setflags(
      &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(&s.attr, 0));
  check(posix_spawnattr_setsigmask(&s.attr, &empty));
  check(posix_spawnattr_setsigdefault(&s.attr, &all));

  std::vector<std::string> argv_text{spawn.program.string()};
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  // The prefix ends in "=", so only an entry of exactly that name is dropped. With mark "X", "X=0"
  // goes and "X=1" is appended, while "XY=0" stays.
  if (spawn.mark) {
    const std::string prefix = *spawn.mark + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    }
    env_text.push_back(prefix + "1");
    envp.push_back(env_text.back().data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  check(posix_spawn(&pid, spawn.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data()));
  return Child(pid);
}

bool Child::ended() {
  if (ended_) return true;
  siginfo_t info{};
  int rc;
  do {
    // WNOHANG returns at once, with si_pid left 0 while the child runs. WNOWAIT leaves an ended
    // child unreaped. Once true, ended_ stays true without another query.
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw tavorin::Error::io(errno);
  ended_ = info.si_pid != 0;
  return ended_;
}

void terminate(Child& child) {
  // After the reap the PID may belong to any process, so a reaped child is never signalled again.
  if (child.reaped_) return;
  // The group's id is the child's PID, which no one else can take before the
  // child is reaped below.
  if (::kill(-child.pid_, SIGKILL) != 0 && errno != ESRCH) throw tavorin::Error::io(errno);
  int status = 0;
  while (::waitpid(child.pid_, &status, 0) < 0) {
    if (errno != EINTR) throw tavorin::Error::io(errno);
  }
  child.reaped_ = child.ended_ = true;
  // Waits for each remaining child of this process in the group until ECHILD says none are left.
  // Members that are not our children cannot be waited for.
  for (;;) {
    if (::waitpid(-child.pid_, &status, 0) > 0) continue;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return;
    throw tavorin::Error::io(errno);
  }
}

void adopt_orphans() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void wait_for(Child& helper, const fs::path& staging, ReadyWait wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  const fs::path ready = staging / "ready";
  for (;;) {
    if (helper.ended()) throw tavorin::Error("Tavorin process stopped before it was ready");
    struct stat st {};
    // ended() is asked again after the stat, so a helper that stops between the two checks is not
    // taken as ready. With the defaults, the file is looked for about 50 times.
    if (::stat(ready.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !helper.ended()) return;
    if (std::chrono::steady_clock::now() >= deadline)
      throw tavorin::Error("Tavorin process did not become ready");
    std::this_thread::sleep_for(wait.poll);
  }
}

void replace(const fs::path& staging, const fs::path& install) {
  const fs::path next = staging / "next";
  // c_str() would end a path at an embedded NUL and the exchange would act on a shorter path, so
  // such a path is refused with EINVAL.
  if (install.native().find('\0') != std::string::npos ||
      next.native().find('\0') != std::string::npos)
    throw tavorin::Error::io(EINVAL).context("could not replace application");
  // Both paths exist at every moment: no window where the application is missing.
  if (::renameat2(AT_FDCWD, install.c_str(), AT_FDCWD, next.c_str(), RENAME_EXCHANGE) != 0)
    throw tavorin::Error::io(errno).context("could not replace application");
}

}  // namespace upgrade
