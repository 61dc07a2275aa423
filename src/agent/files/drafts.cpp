/*
 * Sweeps a folder with readdir and deletes regular files whose names the caller's predicate
 * accepts. The folder's descriptor is opened once and used for both fstatat and unlinkat, so each
 * name is resolved inside that opened folder.
 */
#include "agent/files/drafts.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/error.hpp"

namespace files {

namespace {

class Folder {
 public:
  explicit Folder(DIR* dir) : dir_(dir) {}
  ~Folder() { ::closedir(dir_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

void remove_drafts(const std::filesystem::path& dir,
                   const std::function<bool(std::string_view name)>& is_draft) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw tavorin::Error::io(errno);
  }
  // Once fdopendir succeeds, the stream owns fd, and Folder's closedir closes both. fd is closed
  // here only when fdopendir fails.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    throw tavorin::Error::io(error);
  }
  Folder folder(stream);
  for (;;) {
    // readdir returns null both at the end and on error. Clearing errno first tells the two apart:
    // a clean end leaves it at 0.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) throw tavorin::Error::io(errno);
      return;
    }
    if (!is_draft(entry->d_name)) continue;
    struct stat info {};
    // Not following links means a symbolic link named like a draft is classified as a link and
    // skipped, not its target.
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing to remove
      throw tavorin::Error::io(errno);
    }
    if (!S_ISREG(info.st_mode)) continue;
    // ENOENT is accepted because the file may vanish between fstatat and unlinkat.
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) throw tavorin::Error::io(errno);
  }
}

}  // namespace files
