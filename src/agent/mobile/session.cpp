#include "agent/mobile/session.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include "agent/state/state.hpp"

namespace mobile {

const Browser* Phase::browser() const {
  if (const auto* pending = std::get_if<Pending>(&value)) return &pending->browser;
  if (const auto* approved = std::get_if<Approved>(&value)) return &approved->browser;
  return nullptr;
}

std::string_view to_string(FileDirection direction) {
  return direction == FileDirection::to_computer ? "to_computer" : "to_mobile";
}

FileLocation FileLocation::temporary(std::filesystem::path path) {
  return FileLocation(std::move(path), true);
}

FileLocation FileLocation::saved(std::filesystem::path path) {
  return FileLocation(std::move(path), false);
}

FileLocation::FileLocation(FileLocation&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

FileLocation& FileLocation::operator=(FileLocation&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, false);
  }
  return *this;
}

FileLocation::~FileLocation() {
  drop();
}

void FileLocation::drop() noexcept {
  // A staged copy nobody can fetch any more; a failed deletion leaves it to the
  // spool sweep of the next start.
  if (temporary_) (void)::unlink(path_.c_str());
  temporary_ = false;
}

bool Session::live() const {
  return !cancel.is_cancelled() && Clock::now() < deadline;
}

boost::asio::awaitable<void> Session::end() {
  cancel.cancel();
  // The upload in progress sees the cancellation, deletes its draft and lets go.
  auto upload = co_await upload_lock.lock();
  auto locked = co_await data.lock();
  std::vector<StoredFile> files = std::move(locked->files);
  locked->files.clear();
  // Unlinking is a short metadata step; the serving task may run this while the
  // agent's blocking pool is shutting down, so it is not handed to the pool.
  for (StoredFile& file : files) {
    FileLocation gone = std::move(file.location);  // deleted here, in list order
  }
}

boost::asio::awaitable<void> shutdown(state::State& state) {
  auto slot = co_await state.mobile.lock();
  std::shared_ptr<Session> session = std::move(*slot);
  *slot = nullptr;
  if (!session) co_return;
  co_await session->end();
  co_await session->closed.cancelled();
}

}  // namespace mobile
