// The preparation of an update: everything up to the update helper's "ready".
#include <fcntl.h>
#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "agent/files/durable.hpp"
#include "agent/log/version.hpp"
#include "agent/updates/updater.hpp"
#include "agent/upgrade/extract.hpp"
#include "agent/upgrade/fd.hpp"
#include "agent/upgrade/job.hpp"
#include "agent/upgrade/leftovers.hpp"
#include "agent/upgrade/process.hpp"
#include "agent/upgrade/remove_tree.hpp"
#include "protocol/error.hpp"

namespace updates {

namespace fs = std::filesystem;

namespace {

upgrade::Fd open_update_log(const fs::path& data_dir) {
  const fs::path logs = data_dir / "logs";
  if (::mkdir(logs.c_str(), 0777) != 0 && errno != EEXIST) throw tavorin::Error::io(errno);
  upgrade::Fd fd(
      ::open((logs / "update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tavorin::Error::io(errno);
  return fd;
}

// Removes `folder`; what cannot be removed is reported in the update log,
// where the helper's own report goes, rather than passed over.
void remove_or_report(const fs::path& folder, const fs::path& data_dir) noexcept {
  try {
    upgrade::remove_tree(folder);
  } catch (const std::exception& e) {
    try {
      upgrade::write_all(open_update_log(data_dir), tavorin::as_error(e).report());
    } catch (const std::exception&) {
      // Nowhere left to say it.
    }
  }
}

// Owns the staging folder until the helper has taken it over: every failure
// before that deletes it with everything in it.
class Staging {
 public:
  Staging(const fs::path& parent, fs::path data_dir) : data_dir_(std::move(data_dir)) {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    for (;;) {
      std::string name(upgrade::staging_prefix);
      for (int i = 0; i < 6; ++i) name += alphabet[pick(seed)];
      const fs::path path = parent / name;
      if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno != EEXIST) throw tavorin::Error::io(errno);
        continue;
      }
      // Held from here on, so that no start-up takes it for a leftover; one
      // that got there first between the two steps has it, and another name
      // is tried.
      try {
        held_ = upgrade::hold_staging(path);
      } catch (const tavorin::Error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again ||
            e.code() == std::errc::no_such_file_or_directory)
          continue;
        throw;
      }
      struct stat st {};
      if (::fstat(held_.get(), &st) != 0) throw tavorin::Error::io(errno);
      if (st.st_nlink == 0) continue;
      path_ = path;
      return;
    }
  }
  ~Staging() {
    if (!path_.empty()) remove_or_report(path_, data_dir_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const fs::path& path() const { return path_; }
  // The helper owns it now.
  void disarm() { path_.clear(); }

 private:
  fs::path data_dir_;
  fs::path path_;
  upgrade::Fd held_;
};

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the executable with its permission bits; the copy is never an
// existing file.
void copy_executable(const fs::path& source, const fs::path& target) {
  const upgrade::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw tavorin::Error::io(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw tavorin::Error::io(errno);
  const upgrade::Fd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) throw tavorin::Error::io(errno);
  for (;;) {
    const ssize_t n = ::sendfile(out.get(), in.get(), nullptr, 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tavorin::Error::io(errno);
    }
    if (n == 0) break;
  }
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) throw tavorin::Error::io(errno);
}

void write_file(const fs::path& path, std::string_view text) {
  const upgrade::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tavorin::Error::io(errno);
  upgrade::write_all(fd, text);
}

}  // namespace

void Updater::prepare(std::string_view version, const fs::path& data_dir,
                      const std::string& origin) const {
  std::unique_lock<std::mutex> held(*lock_, std::try_to_lock);
  if (!held.owns_lock()) throw tavorin::Error("update already in progress");
  // Unpacking and checking a large package leaves many small blocks freed in
  // this thread's heap; they go back to the system once the attempt is over,
  // whichever way it ends, rather than stay with the agent.
  struct GiveBack {
    ~GiveBack() { ::malloc_trim(0); }
  } give_back;
  if (cancel_.is_cancelled()) throw tavorin::Error("update already handed off");
  if (!install_) throw tavorin::Error("installation does not support updates");

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) throw tavorin::Error::io(ec);
  const upgrade::Job job{.install = *install_,
                         .root = data_dir,
                         .cwd = cwd,
                         .origin = origin,
                         .version = std::string(version),
                         .previous = std::string(agent::version)};

  const std::optional<Release> release = latest(*config_, stopping_);
  if (!release) throw tavorin::Error("no update available");
  if (release->version.text() != version) throw tavorin::Error("the available update has changed");

  const fs::path parent = install_->parent_path();
  if (parent.empty() || parent == *install_) throw tavorin::Error("installation has no parent");
  Staging staging(parent, data_dir);
  const fs::path& stage = staging.path();

  const fs::path package = stage / "package.zip";
  {
    const files::File file = files::create_new(package);
    release->download(*config_, file, stopping_);
  }
  const fs::path unpacked_bundle =
      upgrade::extract(package, stage / "unpacked", config_->public_key);
  files::unlink_file(package);

  if (!regular_file(unpacked_bundle / "Contents" / "MacOS" / "tavorin-agent") ||
      !regular_file(unpacked_bundle / "Contents" / "Resources" / "web" / "index.html"))
    throw tavorin::Error("release layout is invalid");
  fs::rename(unpacked_bundle, stage / "next", ec);
  if (ec) throw tavorin::Error::io(ec);
  remove_or_report(stage / "unpacked", data_dir);

  const fs::path failed = data_dir / "update-failed";
  if (::unlink(failed.c_str()) != 0 && errno != ENOENT) throw tavorin::Error::io(errno);

  copy_executable(config_->helper_source, stage / "helper");
  write_file(stage / "job.json", job.json());

  upgrade::Spawn spawn = upgrade::background(stage / "helper", stage);
  spawn.args = {"--apply-prepared-update", stage.string()};
  spawn.args.insert(spawn.args.end(), agent_args_->begin(), agent_args_->end());
  const upgrade::Fd log = open_update_log(data_dir);
  spawn.stderr_fd = log.get();
  upgrade::Child helper = upgrade::Child::start(spawn);

  try {
    upgrade::wait_for(helper, stage, {.limit = config_->ready_wait});
  } catch (...) {
    upgrade::terminate(helper);
    throw;
  }
  staging.disarm();
  cancel_.cancel();
  // The helper runs on by itself; it is not waited for.
}

}  // namespace updates
