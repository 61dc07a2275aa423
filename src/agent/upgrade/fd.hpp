/*
 * Owns one descriptor and closes it on destruction when not negative; copying is deleted.
 */
#pragma once
// An owned descriptor, closed on destruction.
#include <unistd.h>

#include <utility>

namespace upgrade {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping leaves this object's old descriptor in o, which closes it when destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace upgrade
