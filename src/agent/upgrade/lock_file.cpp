#include "agent/upgrade/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/upgrade/fd.hpp"
#include "protocol/error.hpp"

namespace upgrade {

using tavorin::Error;

namespace {

void lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw Error::io(errno);
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error::io(errno);
  return LockFile(fd);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void LockFile::try_lock_shared() {
  lock(fd_, LOCK_SH);
}
void LockFile::try_lock_exclusive() {
  lock(fd_, LOCK_EX);
}

void LockFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Whether one line of the lock table is a write flock by `pid` on inode `ino`:
// "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>";
// a waiter's line has "->" before the type and holds nothing.
bool write_flock_by(std::string_view line, pid_t pid, ino_t ino) {
  std::string_view fields[6];
  size_t count = 0;
  while (count < 6) {
    const size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const size_t end = std::min(line.find(' '), line.size());
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  if (count < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") return false;
  if (fields[4] != std::to_string(pid)) return false;
  const size_t colon = fields[5].rfind(':');
  return colon != std::string_view::npos && fields[5].substr(colon + 1) == std::to_string(ino);
}

}  // namespace

bool holds_lock(pid_t pid, const std::filesystem::path& path, const std::filesystem::path& table) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  int fd;
  do {
    fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error::io(errno);
  const Fd file(fd);
  // Line by line through one buffer, however many locks the system holds.
  char buffer[8192];
  size_t kept = 0;
  bool skip = false;  // the rest of a line longer than the buffer, no lock line
  auto holds = [&](std::string_view line) {
    const bool counted = !skip && write_flock_by(line, pid, want.st_ino);
    skip = false;
    return counted;
  };
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer + kept, sizeof buffer - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::io(errno);
    std::string_view text(buffer, kept + static_cast<size_t>(n));
    for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
      if (holds(text.substr(0, end))) return true;
      text.remove_prefix(end + 1);
    }
    if (n == 0) return !text.empty() && holds(text);
    if (text.size() == sizeof buffer) {
      skip = true;
      kept = 0;
    } else {
      kept = text.size();
      std::memmove(buffer, text.data(), kept);
    }
  }
}

}  // namespace upgrade
