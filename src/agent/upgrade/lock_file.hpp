#pragma once
// An open lock file holding (or about to hold) an advisory whole-file lock.
// flock locks belong to the open file, not the process: two LockFiles on the
// same path exclude each other even inside one process, and closing the file
// releases the lock.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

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

// The kernel's table of the locks every process holds: readable by anyone,
// so the holder of a lock is found without any access to the process itself
// (which a process of another user, or one made non-dumpable, refuses).
inline constexpr std::string_view lock_table = "/proc/locks";

// Whether process `pid` holds the exclusive flock of the file at `path`, by
// the lock table at `table`: a write flock by `pid` on the file's inode. The
// inode number alone is compared: the table gives the file system's device,
// which on some (btrfs) is not the one stat gives. False when the file does
// not exist. Throws the I/O error when the table cannot be read. Blocking.
bool holds_lock(pid_t pid, const std::filesystem::path& path,
                const std::filesystem::path& table = lock_table);

}  // namespace upgrade
