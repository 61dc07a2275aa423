#include "agent/mobile/draft.hpp"

#include <unistd.h>

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"

namespace mobile {

TemporaryPath::TemporaryPath(TemporaryPath&& other) noexcept : path_(other.release()) {}

TemporaryPath& TemporaryPath::operator=(TemporaryPath&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = other.release();
  }
  return *this;
}

TemporaryPath::~TemporaryPath() {
  remove();
}

std::filesystem::path TemporaryPath::release() {
  return std::exchange(path_, {});
}

void TemporaryPath::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Draft create_draft(const std::filesystem::path& dir, std::string_view base) {
  auto path = dir / (std::string(base) + ".part");
  files::File file = files::create_new(path, 0600, files::Access::read_write);
  return Draft{std::move(file), TemporaryPath(std::move(path))};
}

boost::asio::awaitable<Draft> write_draft(std::filesystem::path dir, std::string base) {
  co_return co_await runtime::run_blocking(runtime::blocking_pool(),
                                           [&] { return create_draft(dir, base); });
}

boost::asio::awaitable<void> discard(TemporaryPath& draft) {
  if (!draft) co_return;
  // A cancelled task would otherwise throw at this very await and leave the
  // deletion to the destructor on an executor thread.
  const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  try {
    co_await runtime::run_blocking(runtime::blocking_pool(), [&] { draft.remove(); });
  } catch (...) {
    // The pool is gone: the destructor deletes it where we stand.
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throwing);
}

}  // namespace mobile
