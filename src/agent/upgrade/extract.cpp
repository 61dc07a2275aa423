#include "agent/upgrade/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/upgrade/fd.hpp"
#include "agent/upgrade/links.hpp"
#include "agent/upgrade/signature.hpp"
#include "agent/upgrade/target.hpp"
#include "protocol/error.hpp"
#include "transport/crypto.hpp"

namespace upgrade {

namespace fs = std::filesystem;
using tavorin::Error;

namespace {

[[noreturn]] void refuse(std::string reason) {
  throw Error("could not extract update", {std::move(reason)});
}
[[noreturn]] void refuse_io(const std::string& what, int err) {
  refuse(what + ": " + Error::io(err).message());
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The parts of an entry name, or a refusal. A folder may end with "/".
std::vector<std::string> split_name(std::string_view name, bool folder) {
  if (name.empty()) refuse("empty entry name");
  if (name.front() == '/') refuse("absolute entry name: " + std::string(name));
  if (name.find('\\') != std::string_view::npos)
    refuse("backslash in entry name: " + std::string(name));
  if (folder && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..")
      refuse("invalid part in entry name: " + std::string(name));
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

int open_folder_at(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens (creating as needed, mode 0755) the folders `parts[0..count)` below
// `root`, one descriptor at a time, never following a link. `made(i)` is
// called for each folder it creates.
template <typename Made>
Fd open_folders(int root, const std::vector<std::string>& parts, size_t count, Made made) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) refuse_io("duplicate descriptor", errno);
  for (size_t i = 0; i < count; ++i) {
    int fd = open_folder_at(current.get(), parts[i]);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) == 0)
        made(i);
      else if (errno != EEXIST)
        refuse_io("mkdirat " + parts[i], errno);
      fd = open_folder_at(current.get(), parts[i]);
      // The umask narrowed mkdirat's mode.
      if (fd >= 0 && ::fchmod(fd, 0755) != 0) {
        const int err = errno;
        ::close(fd);
        refuse_io("fchmod " + parts[i], err);
      }
    }
    if (fd < 0) refuse_io("open folder " + parts[i], errno);
    current = Fd(fd);
  }
  return current;
}

void write_all_at(int fd, const void* data, size_t size, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse_io("write", errno);
    }
    if (n == 0) refuse_io("write", EIO);
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
}

void check_link_text(std::string_view target, size_t depth, const std::string& name) {
  switch (link_text_way(target, depth)) {
    case LinkWay::empty:
      refuse("empty link target: " + name);
    case LinkWay::absolute:
      refuse("absolute link: " + name);
    case LinkWay::outside:
      refuse("link leads out of the package: " + name);
    case LinkWay::inside:
      return;
  }
}

// An entry's normalised name, kept as a digest: a package of long names
// costs a few bytes per entry to check for repeats, not its names again.
using NameKey = std::array<std::uint8_t, 16>;
NameKey name_key(const std::vector<std::string>& parts) {
  std::string key;
  for (const std::string& p : parts) key += "/" + p;
  const transport::crypto::Digest digest =
      transport::crypto::sha256({transport::crypto::bytes_of(key)});
  NameKey out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

// The text check cannot see a way out through another link; the kernel
// resolves each made link beneath the destination and refuses any.
void check_link_resolution(int root, const std::string& name) {
  LinkWay way;
  try {
    way = link_resolved_way(root, name);
  } catch (const Error& e) {
    refuse("resolve link " + name + ": " + e.message());
  }
  if (way != LinkWay::inside) refuse("link leads out of the package: " + name);
}

}  // namespace

fs::path package_bundle() {
  return fs::path("linux-" + std::string(upgrade::target)) / "Tavorin.app";
}

fs::path unpack(const fs::path& package, const fs::path& destination, ExtractLimits limits) {
  Fd input(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) throw Error::io(errno);
  if (::mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST) throw Error::io(errno);
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) throw Error::io(errno);

  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) refuse("archive reader unavailable");
  archive* a = reader.get();
  if (archive_read_support_format_zip(a) != ARCHIVE_OK ||
      archive_read_open_fd(a, input.get(), 65536) != ARCHIVE_OK)
    refuse(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");

  std::set<NameKey> names;
  // The names of the links made; each its own block, so the list grows by
  // copying handles, never the names.
  std::vector<std::string> links;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  // Folders a path makes cost inodes as entries do.
  auto count_entry = [&] {
    if (++entries > limits.entries)
      refuse("more than " + std::to_string(limits.entries) + " entries");
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK)
      refuse(archive_error_string(a) ? archive_error_string(a) : "unreadable archive entry");
    count_entry();

    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (name.size() > limits.name_bytes)
      refuse("entry name longer than " + std::to_string(limits.name_bytes) + " bytes");
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry)) refuse("hard link: " + name);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      refuse("not a file, folder or link: " + name);
    const std::vector<std::string> parts = split_name(name, type == AE_IFDIR);
    if (parts.size() > limits.depth)
      refuse("entry deeper than " + std::to_string(limits.depth) + " levels: " + name);
    // A folder entry's own folder is counted already.
    auto made = [&](size_t i) {
      if (type != AE_IFDIR || i + 1 != parts.size()) count_entry();
    };
    if (!names.insert(name_key(parts)).second) refuse("repeated name: " + name);

    if (type == AE_IFDIR) {
      open_folders(root.get(), parts, parts.size(), made);
      continue;
    }
    const Fd parent = open_folders(root.get(), parts, parts.size() - 1, made);
    if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(entry);
      const std::string_view target = raw_target ? raw_target : "";
      if (target.size() > limits.link_bytes)
        refuse("link target longer than " + std::to_string(limits.link_bytes) + " bytes");
      if (target.size() > limits.bytes - bytes)
        refuse("more than " + std::to_string(limits.bytes) + " bytes unpacked");
      bytes += target.size();
      check_link_text(target, parts.size() - 1, name);
      // Made at once: no later entry is opened through it, since every
      // folder on a path is opened without following links.
      if (::symlinkat(raw_target, parent.get(), parts.back().c_str()) != 0)
        refuse_io("link " + name, errno);
      links.push_back(name);
      continue;
    }
    Fd file(::openat(parent.get(), parts.back().c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) refuse_io("create " + name, errno);
    for (;;) {
      const void* data = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &data, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK)
        refuse(archive_error_string(a) ? archive_error_string(a) : "unreadable entry data");
      if (size > limits.bytes - bytes)
        refuse("more than " + std::to_string(limits.bytes) + " bytes unpacked");
      bytes += size;
      write_all_at(file.get(), data, size, offset);
    }
    if (::fchmod(file.get(), archive_entry_perm(entry) & 0777) != 0)
      refuse_io("fchmod " + name, errno);
  }

  // A link may lead elsewhere through links made after it: each is resolved
  // once all are there.
  for (const std::string& link : links) check_link_resolution(root.get(), link);
  return destination / package_bundle();
}

fs::path extract(const fs::path& package, const fs::path& destination,
                 std::string_view public_key_hex, ExtractLimits limits) {
  const fs::path bundle = unpack(package, destination, limits);
  verify_bundle(bundle, public_key_hex);
  return bundle;
}

}  // namespace upgrade
