/*
 * Keeps one process-wide seam in a function-local static, guarded by a single mutex, that holds
 * the armed rules with their counters and the trace. The atomic `active` flag lets check return at
 * once while nothing is armed or traced. arm and start_trace set the flag, and only reset clears
 * it, along with the rules and the trace. check records the event, then scans the rules in the
 * order they were armed and fires the first one that is due.
 */
#include "agent/files/fault.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "protocol/error.hpp"

namespace files::fault {

namespace {

// `seen` counts the calls that matched op and path; `fired` makes the rule act only once.
struct Armed {
  Rule rule;
  int seen = 0;
  bool fired = false;
};

struct Seam {
  std::mutex mutex;
  std::vector<Armed> rules;
  bool tracing = false;
  std::vector<Event> events;
};

std::atomic<bool> active{false};

Seam& seam() {
  static Seam s;
  return s;
}

}  // namespace

std::string_view to_string(Op op) {
  switch (op) {
    case Op::open:
      return "open";
    case Op::create:
      return "create";
    case Op::sync:
      return "sync";
    case Op::sync_dir:
      return "sync_dir";
    case Op::read:
      return "read";
    case Op::write:
      return "write";
    case Op::truncate:
      return "truncate";
    case Op::stat:
      return "stat";
    case Op::link:
      return "link";
    case Op::rename:
      return "rename";
    case Op::unlink:
      return "unlink";
    case Op::save:
      return "save";
  }
  return "?";
}

void arm(Rule rule) {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  s.rules.push_back(Armed{std::move(rule)});
  active.store(true, std::memory_order_release);
}

void start_trace() {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  s.tracing = true;
  s.events.clear();
  active.store(true, std::memory_order_release);
}

std::vector<Event> trace() {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  return s.events;
}

void reset() {
  auto& s = seam();
  std::lock_guard lock(s.mutex);
  s.rules.clear();
  s.tracing = false;
  s.events.clear();
  active.store(false, std::memory_order_release);
}

void check(Op op, const std::filesystem::path& path) {
  if (!active.load(std::memory_order_relaxed)) return;
  auto& s = seam();
  int fail_with = 0;
  std::function<void()> action;
  {
    std::lock_guard lock(s.mutex);
    const std::string& text = path.native();
    if (s.tracing) s.events.push_back(Event{op, text});
    // Matching calls before nth only increment `seen`. With nth 3, the first two matching calls
    // pass and the third fires. The break means rules after the one that fired are not counted for
    // that call.
    for (auto& armed : s.rules) {
      if (armed.fired || armed.rule.op != op) continue;
      // An empty path_contains is found at position 0 of any path, so it matches every call.
      if (text.find(armed.rule.path_contains) == std::string::npos) continue;
      if (++armed.seen < armed.rule.nth) continue;
      armed.fired = true;
      // _exit ends the process while the mutex is still held; no destructors or buffered output
      // run.
      if (armed.rule.crash) _exit(armed.rule.exit_code);
      if (armed.rule.action) {
        action = armed.rule.action;
      } else {
        fail_with = armed.rule.error;
      }
      break;
    }
  }
  // The action and the throw happen after the lock is released, so an action can itself call
  // file-layer primitives that come back through check without deadlocking.
  if (action) action();
  // A rule with no action and error 0 fires without failing the call.
  if (fail_with != 0) throw tavorin::Error::io(fail_with);
}

}  // namespace files::fault
