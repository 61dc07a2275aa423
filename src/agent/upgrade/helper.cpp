/*
 * Runs the update helper: it waits for the old agent to let go of agent.lock, exchanges the staged
 * and installed bundles, then starts the new agent and polls until it answers with job.version
 * while holding agent.lock. When the exchange or that start fails, update-failed records
 * job.version and the agent is started again expecting job.previous, after an exchange back when
 * the first exchange succeeded. update.lock and the staging descriptor are held for the whole run,
 * and staging is removed only after a start succeeds.
 */
#include "agent/upgrade/helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "agent/upgrade/client.hpp"
#include "agent/upgrade/fd.hpp"
#include "agent/upgrade/leftovers.hpp"
#include "agent/upgrade/lock_file.hpp"
#include "agent/upgrade/process.hpp"
#include "agent/upgrade/remove_tree.hpp"
#include "agent/upgrade/startup_lock.hpp"
#include "protocol/error.hpp"
#include "protocol/json.hpp"

namespace upgrade {

namespace fs = std::filesystem;
namespace json = protocol::json;
using Clock = std::chrono::steady_clock;

namespace {

// Pause between tries, both in the agent-lock wait and in the health poll.
constexpr auto poll = std::chrono::milliseconds(100);

std::string read_whole(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw tavorin::Error::io(errno);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tavorin::Error::io(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Truncates root/update-failed and writes job.version into it, the text failure() reads back for
// the health answer.
void write_failed(const Job& job) {
  const fs::path path = job.root / "update-failed";
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tavorin::Error::io(errno);
  write_all(fd, job.version);
}

// Whether the health answer names the running agent of `expected`.
bool healthy(const Client& client, const std::string& url, std::string_view expected) {
  try {
    // At most 2048 bytes; a status other than 200, a time-out or unparsable JSON all throw and
    // count below as not healthy.
    const json::Value v = json::parse(client.get_text(url, {}, 2048, "unexpected health status"));
    if (v.kind != json::Kind::object) return false;
    auto text_of = [&](std::string_view name) -> std::optional<std::string> {
      for (const json::Member& m : v.members) {
        if (m.key == name && m.value.kind == json::Kind::string) return m.value.text;
      }
      return std::nullopt;
    };
    // A missing or non-string member gives nullopt, which equals no string; e.g.
    // {"service":"tavorin","status":"ok","version":"2.1"} passes only when expected is "2.1".
    return text_of("service") == "tavorin" && text_of("status") == "ok" &&
           text_of("version") == expected;
  } catch (const std::exception&) {
    return false;  // not ready yet
  }
}

// Removes the staging folder; what cannot be removed is reported on standard
// error, the update log, rather than passed over.
void cleanup(const fs::path& staging) noexcept {
  try {
    remove_tree(staging);
  } catch (const std::exception& e) {
    const std::string report = tavorin::as_error(e).report();
    std::fputs(report.c_str(), stderr);
  }
}

// Exchanges the bundles; the seam fails the chosen exchange.
class Swapper {
 public:
  Swapper(fs::path staging, fs::path install, HelperSeams seams)
      : staging_(std::move(staging)), install_(std::move(install)), seams_(seams) {}
  void operator()() {
    // count_ rises on every call, so fail_exchange 1 fails the first exchange, 2 the exchange
    // back, and 0 none.
    if (++count_ == seams_.fail_exchange)
      throw tavorin::Error::io(EIO).context("could not replace application");
    replace(staging_, install_);
  }

 private:
  fs::path staging_;
  fs::path install_;
  HelperSeams seams_;
  int count_ = 0;
};

// Whether the agent `pid` holds `lock`; true, with a WARN line on standard
// error, when that cannot be told.
bool started_agent_holds_lock(pid_t pid, const fs::path& lock, const fs::path& table) {
  try {
    return holds_lock(pid, lock, table);
  } catch (const std::exception& e) {
    std::string line =
        "WARN tavorin_agent::updates: could not tell which process holds agent.lock, the health "
        "answer counts alone error=";
    const tavorin::Error error = tavorin::as_error(e);
    for (size_t i = 0; i < error.chain().size(); ++i)
      line += (i == 0 ? "" : ": ") + error.chain()[i];
    line += "\n";
    std::fputs(line.c_str(), stderr);
    // Ownership that cannot be told does not block: the health answer then decides alone.
    return true;
  }
}

// Writes update-failed, then starts the agent expecting job.previous; returns for the caller to
// throw the restart's error if it fails, else the write error with staging kept, else cause once
// staging is removed.
tavorin::Error restart_previous(const fs::path& staging, const Job& job,
                                const std::vector<std::string>& agent_args, const Config& config,
                                const HelperSeams& seams, tavorin::Error cause) {
  std::optional<tavorin::Error> write_error;
  try {
    write_failed(job);
  } catch (const std::exception& e) {
    write_error = tavorin::as_error(e);
  }
  try {
    start(job, agent_args, job.previous, config, seams);
  } catch (const std::exception& e) {
    return tavorin::as_error(e).context("restored Tavorin could not start");
  }
  if (write_error) return *write_error;
  cleanup(staging);
  return cause;
}

}  // namespace

void start(const Job& job, const std::vector<std::string>& agent_args, std::string_view expected,
           const Config& config, const HelperSeams& seams) {
  Spawn spawn = background(job.install / "Contents" / "MacOS" / "tavorin-agent", job.cwd);
  spawn.args = agent_args;
  spawn.mark = std::string(upgrade_start_env);
  Child agent = Child::start(spawn);
  // Proxies are off, so each poll goes straight to job.origin, each bounded by health_request.
  const Client client(ClientOptions{.timeout = config.health_request, .proxies = false});
  // The window counts from the spawn, not from the first answer.
  const auto deadline = Clock::now() + config.health_window;
  const std::string url = job.origin + "/api/v1/health";
  try {
    for (;;) {
      // Checked before each poll and again after a good answer, so an agent that answered and then
      // exited is not accepted.
      if (agent.ended()) throw tavorin::Error("Tavorin process stopped before it was ready");
      // Only the started agent's own answer counts: whatever else answers on
      // the port (a leftover of another start) does not hold its data
      // directory's lock.
      if (healthy(client, url, expected) &&
          started_agent_holds_lock(agent.pid(), job.root / "agent.lock", seams.lock_table) &&
          !agent.ended())
        return;
      if (Clock::now() >= deadline) throw tavorin::Error("Tavorin process did not become ready");
      std::this_thread::sleep_for(poll);
    }
  } catch (...) {
    // Any failure, the deadline included, ends the spawned agent before the error goes up
    // unchanged.
    terminate(agent);
    throw;
  }
}

bool run_helper(const std::vector<std::string>& args, const Config& config, HelperSeams seams) {
  // Not a helper invocation, so the caller carries on; args are the flag, the staging folder, then
  // the agent's own arguments.
  if (args.empty() || args[0] != helper_flag) return false;
  if (args.size() < 2) throw tavorin::Error("missing update stage");
  // What an agent leaves behind when it is ended becomes ours to wait for.
  adopt_orphans();
  const fs::path staging = args[1];
  const std::vector<std::string> agent_args(args.begin() + 2, args.end());
  // Ours until the helper ends: no start-up takes it for a leftover.
  const Fd owned = hold_staging(staging);

  const Job job = Job::parse(read_whole(staging / "job.json"));
  LockFile update_lock = LockFile::open(job.root / "update.lock");
  // The lock object lives until run_helper ends and is taken before "ready" appears.
  update_lock.try_lock_exclusive();
  {
    // Creating this empty file is the "ready" the preparation waits for up to Config::ready_wait;
    // the descriptor closes at once.
    const Fd ready(::open((staging / "ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (ready.get() < 0) throw tavorin::Error::io(errno);
  }

  // The old agent holds "agent.lock" until its process ends.
  {
    LockFile agent_lock = LockFile::open(job.root / "agent.lock");
    const auto deadline = Clock::now() + config.agent_lock_wait;
    for (;;) {
      try {
        agent_lock.try_lock_exclusive();
        break;
      } catch (const tavorin::Error& e) {
        // Only a lock held elsewhere is retried every 100 ms; any other error, or agent_lock_wait
        // passing, records update-failed and ends before any exchange.
        if (e.code() != std::errc::resource_unavailable_try_again || Clock::now() >= deadline) {
          tavorin::Error error = e.context("previous Tavorin did not stop");
          write_failed(job);
          throw error;
        }
      }
      std::this_thread::sleep_for(poll);
    }
  }

  Swapper swap(staging, job.install, seams);
  try {
    // Puts the staged bundle in place; a failure here restarts the previous agent through
    // restart_previous.
    swap();
  } catch (const std::exception& e) {
    throw restart_previous(staging, job, agent_args, config, seams, tavorin::as_error(e));
  }
  try {
    start(job, agent_args, job.version, config, seams);
    cleanup(staging);
    return true;
  } catch (const std::exception& e) {
    const tavorin::Error start_error = tavorin::as_error(e);
    // This second exchange puts the previous bundle back before restart_previous starts it.
    swap();  // its error ends the helper: the new bundle stays, nothing runs
    throw restart_previous(staging, job, agent_args, config, seams, start_error);
  }
}

}  // namespace upgrade
