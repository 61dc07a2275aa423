#pragma once
// Daily log files "agent.YYYY-MM-DD" (UTC) in one folder, at most a fixed
// number of "agent*" files kept; other files there (the update helper's
// "update.log") are left alone.
//
// Each day's file is bounded: lines stop `kFinalRoom` (4 KiB) short of the size
// limit (64 MiB unless a test gives another), and the lines of that day that
// did not fit are counted. When the file is left (the first line of a later
// day, or the log's end) one final line says how many were dropped:
//   WARN tavorin_agent: log file size limit reached dropped=N limit_bytes=67108864
// The room kept for it holds the final line of every run that starts again on
// a full file the same day, so a file never passes its limit. A run that is
// killed writes no final line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
  virtual void flush() = 0;
};

// "agent." followed by the date, e.g. "agent.2026-12-10".
std::string daily_file_name(std::chrono::sys_days day);

class DailyFile final : public Sink {
 public:
  // Opens (appending) the file of `today` and prunes the folder. Throws the
  // I/O error when that file cannot be opened. `clock` stamps the final line.
  DailyFile(std::filesystem::path dir, std::chrono::sys_days today, std::size_t max_files,
            std::uint64_t max_bytes = max_file_bytes, Clock clock = {});
  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Moves on to the next file at the first line of a later day. Lines of an
  // earlier day (threads racing over midnight) stay in the current file.
  void write(std::chrono::sys_days day, std::string_view line) override;
  // Write failures are dropped: a failing disk must not stop the agent.
  void flush() override;

 private:
  int open_file(std::chrono::sys_days day);
  void prune();
  // Writes the count of dropped lines, when there are any, into the current file.
  void finish();

  std::filesystem::path dir_;
  std::size_t max_files_;
  std::uint64_t max_bytes_;
  Clock clock_;
  std::chrono::sys_days day_;
  int fd_ = -1;
  std::uint64_t size_ = 0;     // of the current file, with what is buffered
  std::uint64_t dropped_ = 0;  // lines of the current file that did not fit
  std::string buffer_;
};

}  // namespace logging
