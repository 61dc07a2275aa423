#pragma once
// The one file layer under every transfer file operation: descriptors that are
// always close-on-exec, full syncs, exclusive creation, positioned read and
// write loops, hard links that never replace, and status reads classified the
// way callers need them. Every failure throws tavorin::Error::io with the
// operating system's errno in code(). All calls block: run them off the
// executor threads.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace files {

// An open descriptor and the path it was opened by, closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class Kind { absent, regular, other };

struct Status {
  Kind kind = Kind::absent;
  uint64_t size = 0;   // meaningful for regular files only
  uint64_t links = 0;  // names the file has; 0 once an open file's last name is gone
};

// Read-only, non-blocking: a FIFO or device put at the path cannot hold the
// calling thread in open() or read(); regular files behave as usual.
File open_read(const std::filesystem::path& path);
// A folder opened for reading, to sync its entries.
File open_folder(const std::filesystem::path& path);
enum class Access { write, read_write };
// A new file for writing (or reading and writing); fails with EEXIST when any
// entry has that name. `mode` is narrowed by the umask.
File create_new(const std::filesystem::path& path, mode_t mode = 0666,
                Access access = Access::write);
// An existing file for writing: no creation, no truncation, no append (and
// non-blocking, so a FIFO at the path fails instead of waiting for a reader).
File open_write(const std::filesystem::path& path);

// Flushes data and metadata to stable storage (F_FULLFSYNC on macOS). Retried
// only when a signal interrupts it: after an I/O error the dirty pages may
// already be dropped, so a later success would prove nothing.
void sync(const File& file);
// Opens the folder and syncs it, making creations, links and removals in it durable.
void sync_folder(const std::filesystem::path& folder);

// Writes all of `data` at `offset`, looping over short counts and EINTR.
void write_at(const File& file, uint64_t offset, std::span<const std::uint8_t> data);
// Starts writing the range's dirty pages to disk without waiting for them, so
// a later sync of a large file has less left to do. Proves nothing durable and
// never fails: a fault of those pages is the later sync's to report.
void start_writeback(const File& file, uint64_t offset, uint64_t length) noexcept;
// Reads at `offset` until `out` is full or the file ends; returns the count read.
size_t read_at(const File& file, uint64_t offset, std::span<std::uint8_t> out);
// Sets the file's length (callers decide whether growing is acceptable).
void truncate(const File& file, uint64_t length);

// Creates `name` as a second hard link to `existing`; never replaces an
// existing `name` (EEXIST).
void link_new(const std::filesystem::path& existing, const std::filesystem::path& name);
// Gives `from` the name `to`, never replacing an existing `to` (EEXIST, both
// files stay): an atomic rename that refuses an existing target, or where the
// file system does not offer that (EINVAL, ENOSYS), a hard link to the new
// name followed by the removal of the old one (when that removal fails, the
// new name is removed again and the error thrown).
void rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file name (never a folder). Returns false when nothing was there.
bool unlink_file(const std::filesystem::path& path);
// Creates the folder `path` alone, not its parents (mode 0777 narrowed by the
// umask). Returns false when any entry already has that name, a link to
// nowhere included: whatever it leads to is never made.
bool make_folder(const std::filesystem::path& path);

// Status following symbolic links. "No such file" and "not a directory" (a
// file where a folder of the path should be) both mean absent.
Status stat_path(const std::filesystem::path& path);
// Status of the entry itself (a symbolic link is `other`).
Status lstat_path(const std::filesystem::path& path);
// Status of an open descriptor.
Status stat_file(const File& file);

}  // namespace files
