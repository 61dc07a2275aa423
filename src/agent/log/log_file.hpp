#pragma once
// Daily log files "agent.YYYY-MM-DD" (UTC) in one folder, at most a fixed
// number of "agent*" files kept; other files there (the update helper's
// "update.log") are left alone.
//
// Each day's file is bounded (64 MiB unless a test gives another), and a flood
// at one level never hides the warnings: lines at INFO and below stop at three
// quarters of the limit, WARN and ERROR go on to `kFinalRoom` (4 KiB) short of
// it. The lines of the day that did not fit are counted by level, and when the
// file is left (the first line of a later day, or the log's end) one final
// line says how many were dropped, in all and of each level that lost any:
//   WARN tavorin_agent: log file size limit reached dropped=N dropped_info=N limit_bytes=67108864
// The room kept for it holds the final line of every run that starts again on
// a full file the same day, so a file never passes its limit. A run that is
// killed writes no final line.
//
// A line reaches the file whole or not at all. When the disk refuses a write
// (full, or failing), what it took of a line is cut off again, and the lines
// that did not reach the file are counted; the first write that works again
// begins with one line that says how many, with the last error:
//   WARN tavorin_agent: log file write failed dropped=N dropped_info=N error=...
// Only bytes in the file count toward the limit. Where that line no longer
// fits, its lines join the final line's count.
//
// Nothing counted is lost with its file: a final line that finds no room left
// opens the next day's file instead, and one that the disk refuses gives its
// counts, not itself, to the next "log file write failed" line.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/log/log_filter.hpp"

namespace logging {

// The wall clock as the log reads it; tests set their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::uint64_t max_file_bytes = 64ull << 20;
inline constexpr std::uint64_t kFinalRoom = 4096;

// Where the log writer thread puts formatted lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // `day` is the UTC day of the event; `line` ends with a line feed.
  virtual void write(std::chrono::sys_days day, std::string_view line) = 0;
  // What the writer calls: the same with the event's level, for a sink that
  // keeps room by level. Others need not know it.
  virtual void write_level(std::chrono::sys_days day, Level level, std::string_view line) {
    (void)level;
    write(day, line);
  }
  virtual void flush() = 0;
};

// "agent." followed by the date, e.g. "agent.2026-12-10".
std::string daily_file_name(std::chrono::sys_days day);

class DailyFile final : public Sink {
 public:
  // Opens (appending) the file of `today` and prunes the folder. Throws the
  // I/O error when that file cannot be opened. `clock` stamps the lines this
  // file writes itself.
  DailyFile(std::filesystem::path dir, std::chrono::sys_days today, std::size_t max_files,
            std::uint64_t max_bytes = max_file_bytes, Clock clock = {});
  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // A line without its level is kept as INFO.
  void write(std::chrono::sys_days day, std::string_view line) override;
  // Moves on to the next file at the first line of a later day. Lines of an
  // earlier day (threads racing over midnight) stay in the current file.
  void write_level(std::chrono::sys_days day, Level level, std::string_view line) override;
  // Never throws: a failing disk must not stop the agent; what it refuses is
  // counted as above.
  void flush() override;

 private:
  // Lines per level, indexed by `Level`.
  using Tally = std::array<std::uint64_t, 5>;

  int open_file(std::chrono::sys_days day);
  void prune();
  bool fits(Level level, std::size_t length) const;
  // `counts`: the lines `line` stands for, should the disk refuse it.
  void append(std::string_view line, const Tally& counts);
  // Writes the count of dropped lines, when there are any, into the current
  // file. Returns the counts it found no room for.
  Tally finish();
  // The line that says how many lines the disk refused, when it fits; else
  // they join the final line's count.
  std::string refused_line();
  void fold_refused();

  std::filesystem::path dir_;
  std::size_t max_files_;
  std::uint64_t max_bytes_;
  Clock clock_;
  std::chrono::sys_days day_;
  int fd_ = -1;
  int open_error_ = 0;                               // why the current file is not open
  std::uint64_t size_ = 0;                           // bytes in the current file
  Tally dropped_{};                                  // lines of the current file that did not fit
  Tally refused_{};                                  // lines the disk refused, not yet said
  int refused_error_ = 0;                            // the last error that refused them
  std::string buffer_;                               // whole lines not yet written
  std::vector<std::pair<std::size_t, Tally>> ends_;  // where each buffered line ends
};

}  // namespace logging
