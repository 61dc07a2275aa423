#include "agent/upgrade/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/upgrade/fd.hpp"
#include "protocol/error.hpp"

namespace upgrade {

namespace {

using tavorin::Error;

// Names read from one folder at a time: the memory of a pass stays small
// whatever the folder holds.
constexpr size_t batch = 256;

[[noreturn]] void fail(const std::string& name, int err) {
  throw Error(Error::io(err).message() + ": " + name, {},
              std::error_code(err, std::generic_category()));
}

// Up to `batch` names of the open folder `fd`, from its start. Read with
// getdents64 into one small buffer: no directory stream per folder.
std::vector<std::string> some_names(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) fail(".", errno);
  std::vector<std::string> names;
  alignas(dirent64) char buffer[8192];
  while (names.size() < batch) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(".", errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  return names;
}

// Moves `entry` of the folder `from` to the name `to` in `top`, failing with
// EEXIST when that name is taken. Where renameat2 takes no flags (the NFS
// client, 9p, FUSE servers without it), a plain rename once the name is seen
// free: nobody else works in a staging folder whose lock the caller holds.
bool move_up(int from, const std::string& entry, int top, const std::string& to, bool& plain) {
  if (!plain) {
    if (::renameat2(from, entry.c_str(), top, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    plain = true;
  }
  struct stat st {};
  if (::fstatat(top, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(from, entry.c_str(), top, to.c_str()) == 0;
}

}  // namespace

void empty_folder(int top) {
  uint64_t moved = 0;
  bool plain = false;
  for (;;) {
    // Names still to remove; entries moved up join them while there is room,
    // so a deep chain goes in one pass. The rest are found by the next read.
    std::vector<std::string> names = some_names(top);
    if (names.empty()) return;
    while (!names.empty()) {
      const std::string name = std::move(names.back());
      names.pop_back();
      if (::unlinkat(top, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) fail(name, errno);
      if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) continue;
      if (errno != ENOTEMPTY && errno != EEXIST) fail(name, errno);
      const Fd child(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) fail(name, errno);
      for (std::vector<std::string> inner = some_names(child.get()); !inner.empty();
           inner = some_names(child.get())) {
        for (const std::string& entry : inner) {
          for (;;) {
            std::string up = ".removing-" + std::to_string(moved++);
            if (move_up(child.get(), entry, top, up, plain)) {
              if (names.size() < batch) names.push_back(std::move(up));
              break;
            }
            if (errno != EEXIST) fail(name + "/" + entry, errno);
          }
        }
      }
      if (::unlinkat(top, name.c_str(), AT_REMOVEDIR) != 0) fail(name, errno);
    }
  }
}

void remove_tree(const std::filesystem::path& folder) {
  try {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return;
      fail(".", errno);
    }
    empty_folder(fd.get());
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) fail(".", errno);
  } catch (const Error& e) {
    throw e.context("could not remove " + folder.string());
  }
}

}  // namespace upgrade
