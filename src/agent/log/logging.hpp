#pragma once
// The agent's log: structured events (level, target, message, name=value
// fields) formatted on the calling thread, queued without ever blocking on the
// disk, and written by one background thread into daily files in "logs".
// Nothing goes to the terminal.
//
//   logging::info("tavorin_agent", "agent started", {{"origin", origin}, {"tcp_port", port}});
//   logging::warn("tavorin_agent::mobile", "mobile partial file recovery failed", {{"error", e}});
//
// Events logged before start() or after the guard is gone are dropped.
//
// Events that an outside party can repeat at will go through `summed`: one line
// at once, then at most one line per interval with the counts since the line
// before, so a flood costs a line a second (or a minute), not a line an event.
// Each day's file is bounded too, with room kept for warnings (log_file.hpp).
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/log/log_file.hpp"
#include "agent/log/log_filter.hpp"

namespace logging {

// One name=value pair of an event. An error field holds the error's whole
// chain ("outer: cause: cause").
struct Field {
  Field(std::string_view name, std::string_view value) : name(name), value(value) {}
  Field(std::string_view name, const char* value) : name(name), value(value) {}
  Field(std::string_view name, const std::string& value) : name(name), value(value) {}
  Field(std::string_view name, const std::filesystem::path& value)
      : name(name), value(value.string()) {}
  Field(std::string_view name, bool value) : name(name), value(value ? "true" : "false") {}
  template <std::integral T>
  Field(std::string_view name, T value) : name(name), value(std::to_string(value)) {}
  Field(std::string_view name, const std::exception& error);

  std::string_view name;
  std::string value;
};
using Fields = std::initializer_list<Field>;

// A number that `summed` adds up over the events it folds into one line.
struct Count {
  std::string_view name;
  std::uint64_t value;
};
using Counts = std::initializer_list<Count>;

inline constexpr std::size_t queue_capacity = 128000;
inline constexpr std::size_t max_log_files = 7;
// Distinct summed events with a key followed at once (target, message and key
// fields); past that, an event of a new kind is summed with the others of its
// target and message, without its key.
inline constexpr std::size_t summed_kinds = 256;
// How often a failure that a party can repeat at will is written, summed: who
// tries again sees the cause within a second, a flood costs a line a second.
inline constexpr std::chrono::seconds failure_interval{1};

void log(Level level, std::string_view target, std::string_view message, Fields fields = {});
// Whether an event would be written; lets callers skip costly fields.
bool enabled(Level level, std::string_view target);

// An event that floods can repeat. Same level, target, message and `key`: one
// line per `interval`, the first at once with its `counts`, later counts summed
// into a pending line the writer writes once `interval` has passed since the
// line before (also when nothing more comes). A line shows the key, then the
// `latest` fields of the last event it sums (its error, say), then the sums.
// Pending lines are written when the log stops; a killed run loses them, and
// so does a line that finds the queue full past its room for `summed_kinds`
// more (`Guard::dropped`). `key` takes few values: a kind, or a paired
// device's id (at most one per session), never a name or an address.
// Safe from any thread; never waits for the disk.
void summed(Level level, std::string_view target, std::string_view message, Fields key,
            Counts counts, std::chrono::steady_clock::duration interval, Fields latest = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  log(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  log(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  log(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  log(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  log(Level::error, target, message, fields);
}

// The process's last line, for a watchdog about to end it. Never waits for a
// lock an event may hold, and returns by `deadline`: through the writer when
// it takes the line and writes it out in time (after what was queued before
// it), else appended straight to today's file in `logs_dir`. True when the
// line reached the file either way.
bool last_words(const std::filesystem::path& logs_dir, Level level, std::string_view target,
                std::string_view message, Fields fields,
                std::chrono::steady_clock::time_point deadline);

// One line: RFC 3339 UTC time with microseconds, level, "target:", message,
// then the fields. The message, names and values are escaped as
// protocol::text::append_escaped does (controls, invalid UTF-8, bidirectional
// controls), so an event is always exactly one line, shown as written.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, Fields fields);
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

struct Options {
  std::filesystem::path logs_dir;  // ignored when `sink` is given
  Filter filter = Filter::default_filter();
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t capacity = queue_capacity;
  std::uint64_t max_file_bytes = logging::max_file_bytes;  // each day's file
  std::unique_ptr<Sink> sink;                              // default: daily files in logs_dir
};

class Core;

// Owns the writer thread. Releasing it stops taking events, writes out what
// is queued (for at most a few seconds) and ends the thread.
class Guard {
 public:
  explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  void release() noexcept;
  // Lines refused because the queue was full.
  std::uint64_t dropped() const noexcept;

 private:
  std::shared_ptr<Core> core_;
};

// Installs the global log: daily files in `data_dir`/logs, the filter from
// TAVORIN_LOG or "tavorin_agent=info". Throws when the first file cannot be
// opened or when a log is already running.
[[nodiscard]] Guard start(const std::filesystem::path& data_dir);
[[nodiscard]] Guard start(Options options);

// Replaces spdlog's default console logger with one that feeds this log, so
// a stray spdlog call never reaches the terminal. Call it first thing in main;
// start() calls it too.
void silence_console();

}  // namespace logging
