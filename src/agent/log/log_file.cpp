#include "agent/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "agent/log/logging.hpp"
#include "protocol/error.hpp"

namespace logging {

using tavorin::Error;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t buffer_limit = 64 * 1024;

// Creation time where the file system records it, else the modification time.
std::pair<std::int64_t, std::int64_t> created(const fs::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return {0, 0};
  }
  const auto& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return {t.tv_sec, t.tv_nsec};
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string daily_file_name(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd(day);
  char text[32];
  std::snprintf(text, sizeof text, "agent.%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

DailyFile::DailyFile(fs::path dir, std::chrono::sys_days today, std::size_t max_files,
                     std::uint64_t max_bytes, Clock clock)
    : dir_(std::move(dir)),
      max_files_(max_files),
      max_bytes_(max_bytes),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      day_(today) {
  fd_ = open_file(today);
  if (fd_ < 0) throw Error::io(errno);
  prune();
}

DailyFile::~DailyFile() {
  finish();
  flush();
  if (fd_ >= 0) ::close(fd_);
}

int DailyFile::open_file(std::chrono::sys_days day) {
  int fd;
  do {
    fd = ::open((dir_ / daily_file_name(day)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                0666);
  } while (fd < 0 && errno == EINTR);
  // A run that starts again the same day goes on from what is there.
  struct stat st {};
  size_ = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  dropped_ = 0;
  return fd;
}

void DailyFile::write(std::chrono::sys_days day, std::string_view line) {
  if (day > day_) {
    finish();
    flush();
    if (fd_ >= 0) ::close(fd_);
    day_ = day;
    fd_ = open_file(day);
    prune();
  } else if (fd_ < 0) {
    fd_ = open_file(day_);  // the folder may be back
  }
  if (size_ + line.size() + kFinalRoom > max_bytes_) {
    ++dropped_;
    return;
  }
  size_ += line.size();
  buffer_.append(line);
  if (buffer_.size() >= buffer_limit) flush();
}

void DailyFile::finish() {
  if (dropped_ == 0) return;
  const std::string line =
      format_line(clock_(), Level::warn, "tavorin_agent", "log file size limit reached",
                  {{"dropped", dropped_}, {"limit_bytes", max_bytes_}});
  dropped_ = 0;
  // The room kept below the limit is for these lines only.
  if (size_ + line.size() > max_bytes_) return;
  size_ += line.size();
  buffer_.append(line);
}

void DailyFile::flush() {
  if (fd_ >= 0) write_all(fd_, buffer_);
  buffer_.clear();
}

void DailyFile::prune() {
  const std::string current = daily_file_name(day_);
  struct Old {
    std::pair<std::int64_t, std::int64_t> created;
    std::string name;
  };
  std::vector<Old> old;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("agent", 0) != 0 || name == current) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    old.push_back({created(it->path()), std::move(name)});
  }
  // The current file counts against the limit.
  if (max_files_ == 0 || old.size() < max_files_) return;
  std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) {
    return std::tie(a.created, a.name) < std::tie(b.created, b.name);
  });
  std::size_t excess = old.size() - (max_files_ - 1);
  for (std::size_t i = 0; i < excess; ++i) fs::remove(dir_ / old[i].name, ec);
}

}  // namespace logging
