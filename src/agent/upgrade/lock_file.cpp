#include "agent/upgrade/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace upgrade
