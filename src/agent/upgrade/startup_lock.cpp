#include "agent/upgrade/startup_lock.hpp"

#include <cstdlib>
#include <string>

#include "protocol/error.hpp"

namespace upgrade {

using tavorin::Error;

bool started_by_helper() {
  return std::getenv(std::string(upgrade_start_env).c_str()) != nullptr;
}

std::optional<LockFile> startup_lock(const std::filesystem::path& data_dir) {
  if (started_by_helper()) return std::nullopt;
  LockFile file = LockFile::open(data_dir / "update.lock");
  try {
    file.try_lock_shared();
  } catch (const Error& e) {
    // The file closes on the way out, so a refused agent holds nothing.
    throw e.context("Tavorin update is in progress");
  }
  return file;
}

}  // namespace upgrade
