/*
 * Judges where a symbolic link leads, either from its text alone or by letting the kernel resolve
 * it beneath the tree's open descriptor with openat2. It also opens paths beneath that descriptor
 * while refusing every link on the way. openat2 is reached through syscall.
 */
#include "agent/upgrade/links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/error.hpp"

namespace upgrade {

LinkWay link_text_way(std::string_view target, size_t depth) {
  if (target.empty()) return LinkWay::empty;
  if (target.front() == '/') return LinkWay::absolute;
  long level = static_cast<long>(depth);
  size_t start = 0;
  // Each slash-separated part moves the level: a name one down, ".." one up, and an empty part or
  // "." not at all. For depth 1, "../a" goes 1, 0, 1 and is inside, while "../../a" reaches -1 and
  // is outside.
  while (start <= target.size()) {
    const size_t slash = std::min(target.find('/', start), target.size());
    const std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (--level < 0) return LinkWay::outside;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
    start = slash + 1;
  }
  return LinkWay::inside;
}

LinkWay link_resolved_way(int root, const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return LinkWay::inside;
  }
  // A link to something the tree does not hold stays harmless inside it.
  if (errno == ENOENT || errno == ENOTDIR) return LinkWay::inside;
  // EXDEV is what RESOLVE_BENEATH gives when the resolution would leave root.
  if (errno == EXDEV) return LinkWay::outside;
  throw tavorin::Error::io(errno);
}

int open_beneath(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) throw tavorin::Error::io(errno);
  return static_cast<int>(fd);
}

}  // namespace upgrade
