/*
 * Implements the file layer over POSIX calls. Each primitive first calls fault::check with its
 * operation and path, so a fired rule stops the call before the system call runs. Calls that loop
 * retry on EINTR, and any remaining errno becomes tavorin::Error::io through fail(). File owns its
 * descriptor. A move hands the descriptor over and leaves -1 in the source, so only one File ever
 * closes it.
 */
#include "agent/files/durable.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

#include "agent/files/fault.hpp"
#include "protocol/error.hpp"

namespace files {

namespace {

using fault::Op;

[[noreturn]] void fail() {
  throw tavorin::Error::io(errno);
}

// O_CLOEXEC is added to every open here. The fault check comes before the open, so a failing rule
// means the file is never opened.
File open_with(Op op, const std::filesystem::path& path, int flags, mode_t mode = 0) {
  fault::check(op, path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail();
  return File(fd, path);
}

// Size is reported only for regular files; every other kind reports 0. The link count is kept for
// all kinds.
Status classify(const struct stat& st) {
  const auto links = static_cast<uint64_t>(st.st_nlink);
  if (S_ISREG(st.st_mode)) return Status{Kind::regular, static_cast<uint64_t>(st.st_size), links};
  return Status{Kind::other, 0, links};
}

Status stat_impl(const std::filesystem::path& path, bool follow) {
  fault::check(Op::stat, path);
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return classify(st);
  // ENOTDIR covers a path such as "a.txt/b" where a.txt is a file; it counts as absent, like
  // ENOENT.
  if (errno == ENOENT || errno == ENOTDIR) return Status{};
  fail();
}

// On Apple, F_FULLFSYNC is tried first. Success returns at once; ENOTSUP or EINVAL falls through
// to plain fsync; any other error throws. Elsewhere only fsync runs.
void full_sync(int fd) {
#ifdef __APPLE__
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return;
    if (errno == EINTR) continue;
    // File systems without the full flush (network volumes) still take fsync.
    if (errno != ENOTSUP && errno != EINVAL) fail();
    break;
  }
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail();
  }
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The current descriptor is closed before the other's is taken; the self check keeps a self-move
// from closing the descriptor it keeps.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  // A close error after the sync has nothing left to report: the data is
  // either durable already or the sync said so.
  if (fd_ >= 0) ::close(fd_);
}

File open_read(const std::filesystem::path& path) {
  return open_with(Op::open, path, O_RDONLY | O_NONBLOCK);
}

File open_folder(const std::filesystem::path& path) {
  return open_with(Op::open, path, O_RDONLY | O_DIRECTORY);
}

File create_new(const std::filesystem::path& path, mode_t mode, Access access) {
  const int how = access == Access::read_write ? O_RDWR : O_WRONLY;
  // With O_CREAT, O_EXCL makes the open fail with EEXIST for any existing entry, a dangling
  // symbolic link included.
  return open_with(Op::create, path, how | O_CREAT | O_EXCL, mode);
}

File open_write(const std::filesystem::path& path) {
  // Non-blocking for the same reason as open_read: a FIFO without a reader
  // would otherwise hold the thread in open().
  return open_with(Op::open, path, O_WRONLY | O_NONBLOCK);
}

void sync(const File& file) {
  fault::check(Op::sync, file.path());
  full_sync(file.fd());
}

void sync_folder(const std::filesystem::path& folder) {
  // open_folder reports its own Op::open first, so a trace shows an open followed by sync_dir for
  // the folder.
  File dir = open_folder(folder);
  fault::check(Op::sync_dir, folder);
  full_sync(dir.fd());
}

void write_at(const File& file, uint64_t offset, std::span<const std::uint8_t> data) {
  fault::check(Op::write, file.path());
  while (!data.empty()) {
    // The offset is checked on every pass because it grows after each partial write. A start past
    // off_t's maximum fails with EFBIG before pwrite is called.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      throw tavorin::Error::io(EFBIG);
    // Each request is clamped to SSIZE_MAX, because pwrite reports its count as ssize_t. For
    // example, with 10 bytes where pwrite returns 4, the span drops 4, the offset moves on 4, and
    // the loop writes the remaining 6.
    size_t want = std::min<size_t>(data.size(), SSIZE_MAX);
    ssize_t n = ::pwrite(file.fd(), data.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (n == 0) throw tavorin::Error::io(EIO);  // no progress and no error: never spin
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

size_t read_at(const File& file, uint64_t offset, std::span<std::uint8_t> out) {
  fault::check(Op::read, file.path());
  size_t done = 0;
  while (done < out.size()) {
    // Unlike write_at, an offset past off_t's maximum ends the read early and returns the count so
    // far instead of throwing.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    size_t want = std::min<size_t>(out.size() - done, SSIZE_MAX);
    ssize_t n = ::pread(file.fd(), out.data() + done, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    // A return of 0 is end of file, so the result can be shorter than out.size().
    if (n == 0) break;
    done += static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return done;
}

void start_writeback(const File& file, uint64_t offset, uint64_t length) noexcept {
#ifdef __linux__
  // Retried only on EINTR; any other failure is dropped, because this call promises nothing.
  while (::sync_file_range(file.fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                           SYNC_FILE_RANGE_WRITE) != 0 &&
         errno == EINTR) {
  }
#else
  (void)file, (void)offset, (void)length;
#endif
}

void truncate(const File& file, uint64_t length) {
  fault::check(Op::truncate, file.path());
  // A length that off_t cannot hold fails with EFBIG before ftruncate is reached.
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    throw tavorin::Error::io(EFBIG);
  while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) fail();
  }
}

void link_new(const std::filesystem::path& existing, const std::filesystem::path& name) {
  fault::check(Op::link, name);
  // linkat without AT_SYMLINK_FOLLOW links the name itself and fails with
  // EEXIST instead of replacing anything.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name.c_str(), 0) != 0) fail();
}

void rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  int error = 0;
  // The fault check sits inside the try, so an armed EINVAL or ENOSYS sends the call down the
  // fallback path just as the system's own error would.
  try {
    fault::check(Op::rename, to);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    error = errno;
  } catch (const tavorin::Error& e) {
    error = e.code().value();
  }
  // Only these two errors fall back. EEXIST and every other error are thrown at once, leaving both
  // names as they were.
  if (error != EINVAL && error != ENOSYS) throw tavorin::Error::io(error);
  // link_new fails with EEXIST when `to` exists, so the fallback also never replaces.
  link_new(from, to);
  try {
    unlink_file(from);
  } catch (const tavorin::Error&) {
    // Half a move is no move: the new name goes again, the old one stays.
    ::unlink(to.c_str());
    throw;
  }
}

bool unlink_file(const std::filesystem::path& path) {
  fault::check(Op::unlink, path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  fail();
}

bool make_folder(const std::filesystem::path& path) {
  fault::check(Op::create, path);
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  fail();
}

Status stat_path(const std::filesystem::path& path) {
  return stat_impl(path, true);
}

Status lstat_path(const std::filesystem::path& path) {
  return stat_impl(path, false);
}

Status stat_file(const File& file) {
  fault::check(Op::stat, file.path());
  struct stat st;
  // fstat works on the open descriptor, so there is no absent case here: any failure throws.
  if (::fstat(file.fd(), &st) != 0) fail();
  return classify(st);
}

}  // namespace files
