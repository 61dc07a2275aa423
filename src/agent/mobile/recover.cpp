#include "agent/mobile/recover.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/log/logging.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/uuid.hpp"

namespace mobile {

namespace {

constexpr std::string_view kSuffix = ".part";

bool is_draft(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kSuffix))
    return false;
  auto id = name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  // Any form the UUID reader takes: a draft named by another build still goes.
  return protocol::is_uuid_text(id);
}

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

std::string draft_prefix(std::string_view device_id) {
  return ".tavorin-mobile-" + std::string(device_id) + "-";
}

void remove_partials(const std::filesystem::path& dir, std::string_view prefix) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw tavorin::Error::io(errno);
  }
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    throw tavorin::Error::io(error);
  }
  Folder folder(stream);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) throw tavorin::Error::io(errno);
      return;
    }
    if (!is_draft(entry->d_name, prefix)) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing to remove
      throw tavorin::Error::io(errno);
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) throw tavorin::Error::io(errno);
  }
}

boost::asio::awaitable<void> recover(state::State& state) {
  auto download_dir = (co_await state.settings.get()).download_dir;
  auto device_id = (co_await state.device.get()).id;
  try {
    remove_partials(download_dir, draft_prefix(device_id));
  } catch (const tavorin::Error& e) {
    logging::warn("tavorin_agent::mobile", "mobile partial file recovery failed", {{"error", e}});
  }
}

}  // namespace mobile
