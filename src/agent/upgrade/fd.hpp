#pragma once
// An owned descriptor, closed on destruction.
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "protocol/error.hpp"

namespace upgrade {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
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

// Writes all of `text`; throws the I/O error.
inline void write_all(const Fd& fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tavorin::Error::io(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace upgrade
