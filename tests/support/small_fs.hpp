#pragma once
// A small tmpfs mounted on a folder for one test, to fill and to empty again;
// unmounted when the value goes. Made only inside the private mount namespace
// of tests/support/mounts-run.sh (a test target with MOUNTS), never in the
// host's: where that namespace is missing, `TAVORIN_SMALL_FS` skips the test,
// or fails it when CI is set.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace test_support {

class SmallFs {
 public:
  // A tmpfs of `bytes` on `where` (created when missing), or why there is none.
  static std::variant<std::unique_ptr<SmallFs>, std::string> mount(std::filesystem::path where,
                                                                   std::uint64_t bytes) {
    if (std::getenv("TAVORIN_PRIVATE_MOUNTS") == nullptr)
      return std::string("not in a private mount namespace (tests/support/mounts-run.sh, root)");
    // Whatever the variable says, never mount where whoever started the test
    // would see it: the wrapper hands over its new namespace by exec alone.
    std::error_code ec;
    const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", ec);
    if (ec || own == std::filesystem::read_symlink(
                         "/proc/" + std::to_string(::getppid()) + "/ns/mnt", ec))
      return std::string("the mount namespace is the one the test was started in");
    std::filesystem::create_directories(where, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tavorin-test", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return "cannot mount a tmpfs: " + std::error_code(errno, std::generic_category()).message();
    return std::unique_ptr<SmallFs>(new SmallFs(std::move(where)));
  }

  ~SmallFs() {
    give_back();
    ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  const std::filesystem::path& path() const { return where_; }

  // Writes a filler file until not one more byte fits.
  void fill() {
    const auto filler = where_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "filler");
    const std::vector<char> block(1 << 16, 'f');
    for (std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
      while (::write(fd, block.data(), size) > 0) {
      }
    }
    ::close(fd);
  }
  // Removes the filler again.
  void give_back() { ::unlink((where_ / ".filler").c_str()); }

  // From now on nothing on it can be created or changed.
  void read_only() {
    if (::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "remount read-only");
  }

 private:
  explicit SmallFs(std::filesystem::path where) : where_(std::move(where)) {}
  std::filesystem::path where_;
};

}  // namespace test_support

// Declares `fs_var`, a SmallFs of `bytes` on `where`; skips the test (fails it
// under CI) when it cannot be made.
#define TAVORIN_SMALL_FS(fs_var, where, bytes)                           \
  auto fs_var##_made = ::test_support::SmallFs::mount((where), (bytes)); \
  if (auto* why = std::get_if<std::string>(&fs_var##_made)) {            \
    if (std::getenv("CI") != nullptr) FAIL() << *why;                    \
    GTEST_SKIP() << "small filesystems unavailable: " << *why;           \
  }                                                                      \
  [[maybe_unused]] auto& fs_var = *std::get<0>(fs_var##_made)
