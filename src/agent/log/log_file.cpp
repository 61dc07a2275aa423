#include "agent/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>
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

std::uint64_t total(const std::array<std::uint64_t, 5>& tally) {
  std::uint64_t sum = 0;
  for (const auto n : tally) sum += n;
  return sum;
}

constexpr std::string_view dropped_names[] = {"dropped_trace", "dropped_debug", "dropped_info",
                                              "dropped_warn", "dropped_error"};

// The total, then the levels that lost lines, the most severe first.
std::vector<Field> count_fields(const std::array<std::uint64_t, 5>& tally) {
  std::vector<Field> fields{{"dropped", total(tally)}};
  for (std::size_t i = tally.size(); i-- > 0;)
    if (tally[i] > 0) fields.emplace_back(dropped_names[i], tally[i]);
  return fields;
}

// Appends `data`, whole lines, to the end of the file. A write the disk cuts
// short is finished where it can be, else cut back to its last whole line, so
// a line is never left for the next one to be glued to. Returns the bytes of
// `data` now in the file and the error that stopped the rest (0: none).
std::pair<std::size_t, int> append_whole(int fd, std::string_view data) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, errno};
  std::size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == 0) return {done, 0};
  const std::size_t last = data.substr(0, done).rfind('\n');
  const std::size_t whole = last == std::string_view::npos ? 0 : last + 1;
  if (whole == done) return {done, error};
  // Shrinking takes no space, so a full disk allows it; where even that
  // fails, the piece stays.
  int cut;
  do {
    cut = ::ftruncate(fd, st.st_size + static_cast<off_t>(whole));
  } while (cut != 0 && errno == EINTR);
  return {cut == 0 ? whole : done, error};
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
  if (fd_ < 0) throw Error::io(open_error_);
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
  open_error_ = fd < 0 ? errno : 0;
  // A run that starts again the same day goes on from what is there.
  struct stat st {};
  size_ = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  dropped_ = {};
  return fd;
}

void DailyFile::write(std::chrono::sys_days day, std::string_view line) {
  write_level(day, Level::info, line);
}

void DailyFile::write_level(std::chrono::sys_days day, Level level, std::string_view line) {
  if (day > day_) {
    const Tally unsaid = finish();
    flush();
    if (fd_ >= 0) ::close(fd_);
    day_ = day;
    fd_ = open_file(day);
    prune();
    // A file left at its very limit: its count opens the next one, or, where
    // even that one has no room, joins the next one's final line.
    if (total(unsaid) > 0) {
      dropped_ = unsaid;
      dropped_ = finish();
    }
  } else if (fd_ < 0) {
    fd_ = open_file(day_);  // the folder may be back
  }
  if (!fits(level, line.size())) {
    ++dropped_[static_cast<std::size_t>(level)];
    return;
  }
  Tally self{};
  self[static_cast<std::size_t>(level)] = 1;
  append(line, self);
  if (buffer_.size() >= buffer_limit) flush();
}

// What is buffered counts as written: a line the disk refuses gives its room back.
bool DailyFile::fits(Level level, std::size_t length) const {
  const std::uint64_t after = size_ + buffer_.size() + length;
  if (level >= Level::warn) return after + kFinalRoom <= max_bytes_;
  return after <= max_bytes_ / 4 * 3;
}

void DailyFile::append(std::string_view line, const Tally& counts) {
  buffer_.append(line);
  ends_.emplace_back(buffer_.size(), counts);
}

DailyFile::Tally DailyFile::finish() {
  // The lines the disk refused are said by the flush that follows, before
  // this line, or counted in it where their own line has no room left: the
  // flush would fold them in only after this line was made, and lose them
  // with the file.
  const std::string refused = refused_line();
  if (total(dropped_) == 0) return {};
  auto final_line = [&] {
    std::vector<Field> fields = count_fields(dropped_);
    fields.emplace_back("limit_bytes", max_bytes_);
    return format_line(clock_(), Level::warn, "tavorin_agent", "log file size limit reached",
                       fields);
  };
  std::string line = final_line();
  if (!refused.empty() && !fits(Level::warn, refused.size() + line.size())) {
    fold_refused();
    line = final_line();
  }
  const Tally counts = std::exchange(dropped_, {});
  // The room kept below the limit is for these lines only.
  if (size_ + buffer_.size() + line.size() > max_bytes_) return counts;
  append(line, counts);
  return {};
}

std::string DailyFile::refused_line() {
  if (total(refused_) == 0) return {};
  std::vector<Field> fields = count_fields(refused_);
  fields.emplace_back("error", Error::io(refused_error_).message());
  std::string line =
      format_line(clock_(), Level::warn, "tavorin_agent", "log file write failed", fields);
  if (fits(Level::warn, line.size())) return line;
  fold_refused();
  return {};
}

void DailyFile::fold_refused() {
  // A file at its limit: the final line counts them with the others.
  for (std::size_t i = 0; i < refused_.size(); ++i) dropped_[i] += refused_[i];
  refused_ = {};
}

void DailyFile::flush() {
  if (buffer_.empty() && total(refused_) == 0) return;
  std::size_t written = 0;
  std::size_t said = 0;  // bytes of the line about refused lines
  if (fd_ < 0) {
    refused_error_ = open_error_;
  } else {
    // The count goes first: it is said once the disk takes it.
    const std::string refused = refused_line();
    said = refused.size();
    if (said > 0) buffer_.insert(0, refused);
    const auto [kept, error] = append_whole(fd_, buffer_);
    written = kept;
    size_ += kept;
    if (said > 0 && kept >= said) refused_ = {};
    if (error != 0) refused_error_ = error;
  }
  for (const auto& [end, counts] : ends_)
    if (said + end > written)
      for (std::size_t i = 0; i < counts.size(); ++i) refused_[i] += counts[i];
  buffer_.clear();
  ends_.clear();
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
