#include "agent/upgrade/lock_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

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

// Whether the fdinfo text of one descriptor lists a write flock.
bool lists_write_flock(const std::string& fdinfo) {
  int fd;
  do {
    fd = ::open(fdinfo.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Enough for the few locks one file carries.
  char buffer[4096];
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buffer) break;
  }
  ::close(fd);
  std::string_view text(buffer, got);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos &&
        line.find(" WRITE ") != std::string_view::npos)
      return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool holds_lock(pid_t pid, const std::filesystem::path& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  const std::string base = "/proc/" + std::to_string(pid);
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((base + "/fd").c_str()), &::closedir);
  if (!fds) return false;
  while (const dirent* e = ::readdir(fds.get())) {
    struct stat st {};
    // The link leads to the open file itself, whatever its path.
    if (::fstatat(::dirfd(fds.get()), e->d_name, &st, 0) != 0) continue;
    if (st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    if (lists_write_flock(base + "/fdinfo/" + e->d_name)) return true;
  }
  return false;
}

}  // namespace upgrade
