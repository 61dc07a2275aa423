#include "agent/main/stop_watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "agent/log/logging.hpp"
#include "runtime/thread_name.hpp"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// What the handler may touch: lock-free atomics and write(2) only.
std::atomic<int> signal_pipe{-1};
std::atomic<bool> signalled{false};
struct sigaction earlier_int {};
struct sigaction earlier_term {};

extern "C" void on_stop_signal(int number) {
  const int saved = errno;
  if (signalled.exchange(true)) {
    // Asked twice: the default action, at once.
    ::signal(number, SIG_DFL);
    ::raise(number);
  } else {
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto ignored = ::write(signal_pipe.load(), &byte, 1);
  }
  errno = saved;
}

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the process's threads are doing, by name: "tavorin-io 8 (futex_wait_queue
// 8), tavorin-log 1 (do_epoll_wait 1)". A wedge shows as a name whose threads
// all wait on a lock; reading /proc takes no lock of the agent's.
std::string thread_summary() {
  std::map<std::string, std::map<std::string, int>> seen;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = read_line(task.path() / "comm");
    if (name == "tavorin-watch") continue;
    std::string wait = read_line(task.path() / "wchan");
    if (wait.empty() || wait == "0") wait = "running";
    ++seen[name][wait];
  }
  std::string out;
  for (const auto& [name, waits] : seen) {
    int count = 0;
    std::string detail;
    for (const auto& [wait, n] : waits) {
      count += n;
      detail += (detail.empty() ? "" : ", ") + wait + " " + std::to_string(n);
    }
    out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count) + " (" + detail + ")";
  }
  return out;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int make_eventfd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) fail("eventfd");
  return fd;
}

void raise_event(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = ::write(fd, &one, sizeof one);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

const char* stop_step_name(StopStep step) {
  switch (step) {
    case StopStep::signal:
      return "signal";
    case StopStep::phone_session:
      return "phone session";
    case StopStep::dns_sd:
      return "DNS-SD";
    case StopStep::http_drain:
      return "HTTP drain";
    case StopStep::peer_tasks:
      return "peer tasks";
    case StopStep::blocking_pool:
      return "blocking pool";
    case StopStep::runtime_threads:
      return "runtime threads";
    case StopStep::store_work:
      return "store work";
    case StopStep::log:
      return "log";
  }
  return "unknown";
}

StopWatchdog::StopWatchdog(std::filesystem::path logs_dir, WatchdogOptions options)
    : logs_dir_(std::move(logs_dir)), options_(options) {
  if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  requested_fd_ = make_eventfd();
  finished_fd_ = make_eventfd();
}

StopWatchdog::~StopWatchdog() {
  raise_event(finished_fd_);
  if (thread_.joinable()) thread_.join();
  if (installed_) {
    ::sigaction(SIGINT, &earlier_int, nullptr);
    ::sigaction(SIGTERM, &earlier_term, nullptr);
    signal_pipe.store(-1);
    signalled.store(false);
  }
  close_fd(signal_pipe_[0]);
  close_fd(signal_pipe_[1]);
  close_fd(requested_fd_);
  close_fd(finished_fd_);
}

void StopWatchdog::install() {
  if (installed_) return;
  int expected = -1;
  if (!signal_pipe.compare_exchange_strong(expected, signal_pipe_[1]))
    throw std::logic_error("another stop watchdog is installed");
  signalled.store(false);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &earlier_int) != 0) {
    signal_pipe.store(-1);
    fail("sigaction");
  }
  if (::sigaction(SIGTERM, &action, &earlier_term) != 0) {
    ::sigaction(SIGINT, &earlier_int, nullptr);
    signal_pipe.store(-1);
    fail("sigaction");
  }
  installed_ = true;
  thread_ = std::thread([this] {
    runtime::name_this_thread("tavorin-watch");
    watch();
  });
}

void StopWatchdog::reached(StopStep step, std::size_t count) {
  count_.store(count, std::memory_order_relaxed);
  step_.store(step, std::memory_order_release);
}

void StopWatchdog::watch() {
  // Only time in which the process ran counts: no clock stops with a process
  // that is stopped (SIGSTOP, a debugger, a laptop's lid), so the wait goes in
  // short steps, and a step that took far longer than it asked for counts as
  // no more than a step could take while the process runs.
  constexpr std::chrono::milliseconds step{50};
  constexpr std::chrono::milliseconds step_at_most = 4 * step;
  std::optional<Clock::duration> ran;  // since the signal
  Clock::time_point counted_to;
  for (;;) {
    int timeout = -1;
    if (ran) {
      const auto now = Clock::now();
      *ran += std::min<Clock::duration>(now - counted_to, step_at_most);
      counted_to = now;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(options_.limit - *ran);
      if (left.count() <= 0) give_up();
      timeout = static_cast<int>(std::min(left, step).count());
    }
    pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {finished_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;  // cannot watch; the stop goes on unwatched
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      unsigned char bytes[16];
      while (::read(signal_pipe_[0], bytes, sizeof bytes) > 0) {
      }
      if (!ran) {
        ran = Clock::duration::zero();
        counted_to = Clock::now();
        raise_event(requested_fd_);
      }
    }
  }
}

void StopWatchdog::give_up() {
  const StopStep step = step_.load(std::memory_order_acquire);
  const std::size_t count = count_.load(std::memory_order_relaxed);
  const auto limit_ms = options_.limit.count();
  // The line may itself get stuck (a disk that hangs): it has a thread of its
  // own and a bounded wait, and the process ends either way.
  std::atomic<bool> said{false};
  std::thread([&, step, count, limit_ms, deadline = Clock::now() + options_.last_words] {
    runtime::name_this_thread("tavorin-watch");
    const char* name = stop_step_name(step);
    const std::string threads = thread_summary();
    if (count > 0) {
      logging::last_words(
          logs_dir_, logging::Level::error, "tavorin_agent", "stop did not finish",
          {{"step", name}, {"count", count}, {"threads", threads}, {"limit_ms", limit_ms}},
          deadline);
    } else {
      logging::last_words(logs_dir_, logging::Level::error, "tavorin_agent", "stop did not finish",
                          {{"step", name}, {"threads", threads}, {"limit_ms", limit_ms}}, deadline);
    }
    said.store(true);
  }).detach();
  const auto until = Clock::now() + options_.last_words + std::chrono::milliseconds(100);
  while (!said.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::_exit(options_.exit_status);
}

}  // namespace agent
