#include "agent/main/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/upgrade/startup_lock.hpp"
#include "protocol/error.hpp"
#include "protocol/text.hpp"

namespace agent {

using tavorin::Error;

namespace fs = std::filesystem;

namespace {

bool usable(const char* value) {
  return value != nullptr && value[0] != '\0';
}

std::optional<std::string> account_home() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || !usable(found->pw_dir)) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// The deepest part of `path` that exists; the path itself when it does, or when
// no part of a relative path does.
fs::path nearest_existing(const fs::path& path) {
  std::error_code ec;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) return p;
    if (p == p.parent_path()) break;
  }
  return path;
}

// What the person who chose the data directory can do when `dir` in it cannot
// be created or written: the operating system's text names neither.
std::string cannot_write_hint(const fs::path& dir, std::error_code ec) {
  const fs::path there = nearest_existing(dir);
  std::string why;
  std::string next = "pass another --data-dir";
  switch (ec.value()) {
    case ENOTDIR:
      why = there.string() + " is a file, not a folder";
      next = "move it away or " + next;
      break;
    case EROFS:
      why = there.string() + " is on a read-only file system";
      next = "pass a --data-dir on a writable one";
      break;
    case EACCES:
    case EPERM:
      why = "this user may not change " + there.string();
      break;
    case ENOSPC:
    case EDQUOT:
      why = "no space is left for " + there.string();
      next = "free some space or " + next;
      break;
    default:
      why = there.string() + " cannot be used (" + Error::io(ec).message() + ")";
      break;
  }
  const std::string what = there == dir ? "" : "cannot create " + dir.string() + ": ";
  return what + why + "; " + next;
}

Error cannot_write(const fs::path& dir, std::error_code ec) {
  return Error::io(ec).hint(cannot_write_hint(dir, ec));
}

void make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw cannot_write(dir, ec);
}

}  // namespace

std::optional<fs::path> default_data_dir(const char* xdg_data_home, const char* home,
                                         const std::optional<std::string>& account_home) {
  if (usable(xdg_data_home) && fs::path(xdg_data_home).is_absolute()) {
    return fs::path(xdg_data_home) / app_folder;
  }
  std::optional<fs::path> base;
  if (usable(home)) {
    base = fs::path(home);
  } else if (account_home && !account_home->empty()) {
    base = fs::path(*account_home);
  } else {
    return std::nullopt;
  }
  return *base / ".local" / "share" / app_folder;
}

fs::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The user database is only asked when the environment has no home.
  bool need_account = !(usable(xdg) && fs::path(xdg).is_absolute()) && !usable(home);
  auto dir = default_data_dir(xdg, home, need_account ? account_home() : std::nullopt);
  if (!dir) throw Error("home directory unavailable");
  return *dir;
}

fs::path prepare_data_dir(const fs::path& dir) {
  make_directories(dir);
  // Also when it existed: the directory holds the identity key.
  if (::chmod(dir.c_str(), 0700) != 0) {
    throw cannot_write(dir, std::error_code(errno, std::generic_category()));
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) throw Error::io(ec);
  return canonical;
}

upgrade::LockFile lock_data_dir(const fs::path& canonical_dir) {
  // Held only until "agent.lock" is ours; its destructor releases it on every
  // way out of this function.
  std::optional<upgrade::LockFile> update_lock = upgrade::startup_lock(canonical_dir);
  upgrade::LockFile agent_lock = upgrade::LockFile::open(canonical_dir / "agent.lock");
  try {
    agent_lock.try_lock_exclusive();
  } catch (const Error& e) {
    throw e.context("another Tavorin agent uses this data directory")
        .hint(canonical_dir.string() +
              " is in use; stop the other agent or pass another --data-dir");
  }
  update_lock.reset();
  return agent_lock;
}

void create_data_folders(const fs::path& canonical_dir) {
  make_directories(canonical_dir / "spool");
  // Only received files need it: one that cannot be made (a link to a disk
  // that is not mounted) is said in the log, which is not open yet.
  std::error_code ignored;
  fs::create_directories(canonical_dir / "downloads", ignored);
  make_directories(canonical_dir / "logs");
}

void require_utf8_path(const fs::path& dir) {
  if (protocol::text::valid_utf8(dir.native())) return;
  throw Error("data directory path is not valid UTF-8: " + protocol::text::escaped(dir.native()));
}

DataDir open_data_dir(const std::optional<fs::path>& given) {
  const fs::path chosen = given ? *given : default_data_dir();
  require_utf8_path(chosen);
  fs::path dir = prepare_data_dir(chosen);
  // A link or the working directory may still lead through a name that is not UTF-8.
  require_utf8_path(dir);
  upgrade::LockFile agent_lock = lock_data_dir(dir);
  create_data_folders(dir);
  return DataDir{std::move(dir), std::move(agent_lock)};
}

}  // namespace agent
