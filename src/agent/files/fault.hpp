#pragma once
// A seam in the file layer for durability tests: every primitive reports its
// operation and path here. Unarmed, the check is one relaxed atomic load. A
// test can record the order of operations, fail the n-th matching call with
// an errno, end the process at the n-th matching call to simulate a crash
// or power cut at exactly that point, or run its own step there (alter a
// file behind the agent's back).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace files::fault {

enum class Op {
  open,      // open of an existing file or folder
  create,    // exclusive creation
  sync,      // full flush of a file
  sync_dir,  // full flush of a folder
  read,
  write,
  truncate,
  stat,
  link,
  rename,  // a rename that never replaces
  unlink,
  save,  // a transfer record written to the store
};

std::string_view to_string(Op op);

struct Event {
  Op op;
  std::string path;
  bool operator==(const Event&) const = default;
};

struct Rule {
  Op op;
  // The rule applies to calls whose path contains this text (empty: any path).
  std::string path_contains;
  // 1 = the first matching call.
  int nth = 1;
  // errno the matching call fails with; ignored when `crash` is set.
  int error = 5;  // EIO
  // End the process with `_exit(exit_code)` instead of failing, before the
  // operation itself runs.
  bool crash = false;
  int exit_code = 86;
  // Run before the operation, which then goes ahead; `error` is ignored.
  std::function<void()> action = nullptr;
};

// Adds a rule; each rule fires once.
void arm(Rule rule);
// Starts recording (clearing anything recorded before).
void start_trace();
std::vector<Event> trace();
// Removes every rule and stops recording.
void reset();

// Called by the file layer before each operation: records it and throws the
// armed error (as tavorin::Error::io) or ends the process when a rule fires.
void check(Op op, const std::filesystem::path& path);

// Restores the inert state when a test scope ends.
struct Scope {
  Scope() { reset(); }
  ~Scope() { reset(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace files::fault
