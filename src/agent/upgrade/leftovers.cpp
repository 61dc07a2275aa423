/*
 * Lets a worker hold a staging folder and removes the folders nobody holds. hold_staging keeps a
 * shared flock on the folder's own descriptor. remove_leftovers lists the matching names and opens
 * each through the parent's descriptor without following a link. It empties and removes a folder
 * only when an exclusive flock is granted at once, so a held folder is skipped, never waited for.
 */
#include "agent/upgrade/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "agent/upgrade/remove_tree.hpp"

namespace upgrade {

namespace fs = std::filesystem;
using tavorin::Error;

namespace {

int open_folder_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool try_lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool staging_name(std::string_view name) {
  // The prefix is 17 characters, so a name must be exactly 23: ".tavorin-upgrade-a1B2c3" passes,
  // while one with 5 or 7 trailing characters, or with a "-" among the six, does not.
  if (!name.starts_with(staging_prefix) || name.size() != staging_prefix.size() + 6) return false;
  for (const char c : name.substr(staging_prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Fd hold_staging(const fs::path& folder) {
  Fd fd(open_folder_at(AT_FDCWD, folder.c_str()));
  if (fd.get() < 0) throw Error::io(errno);
  if (!try_lock(fd.get(), LOCK_SH)) throw Error::io(errno);
  return fd;
}

Leftovers remove_leftovers(const fs::path& parent) {
  Leftovers out;
  const Fd dir_fd(open_folder_at(AT_FDCWD, parent.c_str()));
  if (dir_fd.get() < 0) return out;
  // Names first: the folder changes while they are removed.
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy
    // and dir_fd stays open for the openat and unlinkat below. A copy that fdopendir refused is
    // closed here.
    const int dup_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup_fd), &::closedir);
    if (!dir) {
      ::close(dup_fd);
      return out;
    }
    while (const dirent* e = ::readdir(dir.get())) {
      if (staging_name(e->d_name)) names.emplace_back(e->d_name);
    }
  }
  for (const std::string& name : names) {
    const Fd folder(open_folder_at(dir_fd.get(), name.c_str()));
    // A link, or gone meanwhile.
    if (folder.get() < 0) continue;
    // Held: a preparation or a helper works in it.
    if (!try_lock(folder.get(), LOCK_EX)) continue;
    try {
      empty_folder(folder.get());
      if (::unlinkat(dir_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) throw Error::io(errno);
      ++out.removed;
    } catch (const Error& e) {
      if (out.failed++ == 0)
        out.first_failure = e.context("could not remove " + (parent / name).string());
    }
  }
  return out;
}

}  // namespace upgrade
