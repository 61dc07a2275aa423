#pragma once
// An open lock file holding (or about to hold) an advisory whole-file lock.
// flock locks belong to the open file, not the process: two LockFiles on the
// same path exclude each other even inside one process, and closing the file
// releases the lock.
#include <sys/types.h>

#include <filesystem>

namespace upgrade {

class LockFile {
 public:
  // Opens `path` for reading and writing, creating it with mode 0666 (before
  // the umask) when missing; never truncates. Throws the I/O error.
  static LockFile open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { close(); }

  // Take the lock without waiting; a holder elsewhere makes these throw the
  // would-block I/O error (code() == errc::resource_unavailable_try_again).
  void try_lock_shared();
  void try_lock_exclusive();

  // Closes the file, which releases its lock. Safe to call twice.
  void close() noexcept;

  int fd() const noexcept { return fd_; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

// Whether process `pid` holds the exclusive lock of the file at `path`: one
// of its descriptors is open on that file and the kernel lists a write flock
// on it (Linux /proc). False when anything cannot be read. Blocking.
bool holds_lock(pid_t pid, const std::filesystem::path& path);

}  // namespace upgrade
