#include "agent/files/upload_guard.hpp"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/files/durable.hpp"
#include "agent/log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/spawn.hpp"
#include "store/async.hpp"

namespace files {

namespace {

namespace asio = boost::asio;

// One attempt; true when nothing is left to do.
asio::awaitable<bool> attempt(const std::filesystem::path& path, const store::AsyncStore& store,
                              const std::string& id) {
  try {
    // A commit that won the race owns the snapshot, and its transaction has
    // already deleted the reservation.
    if (co_await store.transfer_exists(id)) co_return true;
    co_await runtime::run_blocking(runtime::blocking_pool(), [&] { unlink_file(path); });
    co_await store.release_upload(id);
    co_return true;
  } catch (...) {
    co_return false;
  }
}

}  // namespace

UploadGuard::UploadGuard(asio::any_io_executor executor, std::filesystem::path path,
                         store::Store store, std::string id, CleanupTiming timing)
    : executor_(std::move(executor)),
      path_(std::move(path)),
      store_(std::move(store)),
      id_(std::move(id)),
      timing_(timing) {}

UploadGuard::~UploadGuard() {
  if (done_) return;
  try {
    runtime::spawn(executor_, clean_up_upload(path_, store_, id_, timing_), {});
  } catch (...) {
    // Nothing to throw to and nothing to wait for: the next start's sweep and
    // its "DELETE FROM uploads" remove what is left.
  }
}

asio::awaitable<void> clean_up_upload(std::filesystem::path path, store::Store store,
                                      std::string id, CleanupTiming timing) {
  const store::AsyncStore async_store(std::move(store));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int n = 0; n < timing.attempts; ++n) {
    if (co_await attempt(path, async_store, id)) co_return;
    timer.expires_after(timing.pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  logging::warn("tavorin_agent::files", "upload cleanup failed; reservation retained until restart",
                {{"upload_id", id}});
}

}  // namespace files
