#pragma once
// Whatever wedges, a signalled stop still ends. SIGINT and SIGTERM reach the
// agent through here once install() has run (before it, both keep their
// default action and end the process at once): the first starts the graceful
// stop, which the runtime learns from `requested()`, and a second one ends the
// process at once, as the default action does.
//
// From the first signal on, a thread of the watchdog's own counts `limit` of
// time in which the process ran: while it is stopped (SIGSTOP, a debugger, a
// laptop's lid) the count waits, give or take 200 ms.
// Should the stop not have finished by then (a thread stuck in a lock, a store
// job or a pool job that never returns, an io_context whose threads all wait),
// it writes one ERROR "stop did not finish" (target tavorin_agent, fields
// `step`: the step of the stop still running, `count`: how many things that
// step waited for when it began, when it counts any, `threads`: the process's
// threads by name with what each waits in, and `limit_ms`) and ends
// the process with `exit_status`. It needs neither the io_context nor any lock
// the agent's tasks take: the signal reaches it through a pipe written by the
// handler, and its line goes through the log's writer only if the writer takes
// it in time (logging::last_words). Nothing is lost that a kill would keep: the
// database and the spool are as durable as after a kill, the data directory's
// lock goes with the process, and the next start recovers as after a kill.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace agent {

// The steps of the stop, in order; the watchdog names the last one reached.
enum class StopStep {
  signal,           // the runtime has not yet taken the signal
  phone_session,    // ending the phone session
  dns_sd,           // withdrawing the DNS-SD service
  http_drain,       // the local API's connections draining
  peer_tasks,       // the peer sessions, dials and accept loop ending
  blocking_pool,    // file work in hand finishing
  runtime_threads,  // the runtime's threads stopping
  store_work,       // the store's worker handing over what it holds
  log,              // the log writing out its queue
};

const char* stop_step_name(StopStep step);

struct WatchdogOptions {
  // From the first signal to the ERROR line, of time the process ran.
  std::chrono::milliseconds limit{9000};
  // What the line may take before the process ends all the same.
  std::chrono::milliseconds last_words{500};
  int exit_status = 70;
};

class StopWatchdog {
 public:
  // `logs_dir` is where the last line goes should the log's writer not take it.
  explicit StopWatchdog(std::filesystem::path logs_dir, WatchdogOptions options = {});
  // The run has ended: disarms, gives both signals their earlier action back.
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // Takes SIGINT and SIGTERM over; throws the system error when it cannot. At
  // most one watchdog in a process is installed at a time.
  void install();
  // Readable (and stays so) once a signal came: what the runtime waits on.
  int requested() const { return requested_fd_; }
  // The stop has reached `step`, which waits for `count` things (0: none counted).
  void reached(StopStep step, std::size_t count = 0);

 private:
  void watch();
  [[noreturn]] void give_up();

  std::filesystem::path logs_dir_;
  WatchdogOptions options_;
  int signal_pipe_[2] = {-1, -1};  // the handler writes, the watchdog reads
  int requested_fd_ = -1;          // eventfd: a signal came
  int finished_fd_ = -1;           // eventfd: the run has ended
  std::atomic<StopStep> step_{StopStep::signal};
  std::atomic<std::size_t> count_{0};
  bool installed_ = false;
  std::thread thread_;
};

}  // namespace agent
