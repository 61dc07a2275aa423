#pragma once
// Daily log files "agent.YYYY-MM-DD" (UTC) in one folder, at most a fixed
// number of "agent*" files kept; other files there (the update helper's
// "update.log") are left alone.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace logging {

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
  // I/O error when that file cannot be opened.
  DailyFile(std::filesystem::path dir, std::chrono::sys_days today, std::size_t max_files);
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

  std::filesystem::path dir_;
  std::size_t max_files_;
  std::chrono::sys_days day_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace logging
