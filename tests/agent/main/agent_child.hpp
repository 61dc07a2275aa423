#pragma once
// Runs tavorin-agent as a child process with its standard output and error on
// pipes, for tests of the whole process: the ready line, signals, exit status.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class AgentChild {
 public:
  // With `netns`, the agent runs inside that network namespace (as made by
  // `ip netns add`); it fails to start when the namespace cannot be entered.
  // `binary` runs another build of the agent (a copy inside a bundle).
  explicit AgentChild(std::vector<std::string> args, const std::string& netns = {},
                      std::string binary = TAVORIN_AGENT_BINARY) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::unsetenv("TAVORIN_UPGRADE_START");
      if (!netns.empty()) {
        const std::string path = "/var/run/netns/" + netns;
        const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      }
      std::vector<char*> argv;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~AgentChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw;
      ::waitpid(pid_, &raw, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The first line of standard output, or nothing when the process ends or the
  // time passes first.
  std::optional<std::string> ready_line(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stdout_.find('\n') == std::string::npos) {
      if (!read_some(out_, stdout_, deadline)) return std::nullopt;
    }
    return stdout_.substr(0, stdout_.find('\n'));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (-1 when killed by a signal), or nothing after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int raw;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10'000);
    }
    drain(out_, stdout_);
    drain(err_, stderr_);
    return status_;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  static void drain(int fd, std::string& into) {
    char buf[4096];
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::optional<int> status_;
};
