/*
 * Runs each transfer file operation as a coroutine that passes a lambda to run_blocking on the
 * given pool and awaits its result, so the file work happens on a pool thread. The lambdas capture
 * by reference. This holds because the by-value parameters (paths, the fragment vector, the error)
 * live in the coroutine frame for as long as the await lasts. Two functions take the settings'
 * read guard: download_path and the SettingsLock overload of publish. The latter keeps the guard
 * in its own frame while the inner publish runs. receive_or_hold and enforce_incoming_limit settle
 * some cases on the calling thread without a trip to the pool.
 */
#include "agent/files/async.hpp"

#include "agent/files/partial.hpp"
#include "agent/files/snapshot.hpp"
#include "runtime/blocking.hpp"

namespace files::async {

using runtime::run_blocking;

Task<std::filesystem::path> download_path(SettingsLock& settings,
                                          const protocol::Transfer& transfer) {
  // The guard is a local of this frame, so the read lock is released as soon as the path has been
  // returned.
  auto guard = co_await settings.read();
  co_return files::download_path(*guard, transfer);
}

Task<void> sync_dir(Pool& pool, std::filesystem::path folder) {
  // `folder` is copied into the frame, so the lambda's reference to it stays valid on the pool
  // thread.
  co_await run_blocking(pool, [&] { files::sync_dir(folder); });
}

Task<std::string> hash_file(Pool& pool, std::filesystem::path path) {
  co_return co_await run_blocking(pool, [&] { return files::hash_file(path); });
}

Task<void> remove_partial(Pool& pool, const Context& ctx, const protocol::Transfer& transfer) {
  co_await run_blocking(pool, [&] { files::remove_partial(ctx, transfer); });
}

Task<bool> matches_download(Pool& pool, std::filesystem::path path,
                            const protocol::Transfer& transfer) {
  co_return co_await run_blocking(pool, [&] { return files::matches_download(path, transfer); });
}

Task<CutResult> truncate_partial(Pool& pool, const Context& ctx,
                                 const protocol::Transfer& transfer) {
  co_return co_await run_blocking(pool, [&] { return files::truncate_partial(ctx, transfer); });
}

Task<void> create_partial(Pool& pool, const Context& ctx, const protocol::Transfer& transfer) {
  co_await run_blocking(pool, [&] { files::create_partial(ctx, transfer); });
}

// `expected` is captured by reference, so whatever the pool work stores in it is visible to the
// caller once the await returns.
Task<bool> receive_fragment(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                            uint64_t& expected, uint64_t offset, std::span<const std::uint8_t> data,
                            bool last) {
  co_return co_await run_blocking(
      pool, [&] { return files::receive_fragment(ctx, transfer, expected, offset, data, last); });
}

Task<bool> receive_fragment(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                            Receive& rx, uint64_t offset, std::span<const std::uint8_t> data,
                            bool last) {
  co_return co_await run_blocking(
      pool, [&] { return files::receive_fragment(ctx, transfer, rx, offset, data, last); });
}

// `data` is taken by value so the bytes outlive the caller's buffer while the fragment is held or
// written.
Task<bool> receive_or_hold(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                           Receive& rx, uint64_t offset, std::vector<std::uint8_t> data,
                           bool last) {
  // When rx.file is set and the fragment is not the last, it is passed to hold_fragment and false
  // is returned without a trip to the pool. Every last fragment, and any fragment while rx.file is
  // empty, goes on to the pool.
  if (rx.file && !last) {
    hold_fragment(transfer, rx, offset, data);
    co_return false;
  }
  // The vector in this frame converts to the span the other overload takes, so no copy is made.
  co_return co_await receive_fragment(pool, ctx, transfer, rx, offset, data, last);
}

Task<bool> enforce_incoming_limit(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                                  const protocol::Settings& settings) {
  // A size equal to the limit is still within it. With max_file_size 100, a size of 100 returns
  // false here, and a size of 101 goes to the pool.
  if (transfer.size <= settings.max_file_size) co_return false;
  co_return co_await run_blocking(
      pool, [&] { return files::enforce_incoming_limit(ctx, transfer, settings); });
}

Task<void> publish(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                   SettingsLock& settings) {
  // The guard lives in this frame until the inner publish has finished, so the lock covers the
  // whole publish.
  auto guard = co_await settings.read();
  co_await publish(pool, ctx, transfer, *guard);
}

Task<void> publish(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                   const protocol::Settings& settings) {
  co_await run_blocking(pool, [&] { files::publish(ctx, transfer, settings); });
}

Task<void> record_completion(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                             std::filesystem::path published) {
  co_await run_blocking(pool, [&] { files::record_completion(ctx, transfer, published); });
}

Task<Hashed> hash_received(Pool& pool, const Context& ctx, const protocol::Transfer& transfer) {
  co_return co_await run_blocking(pool, [&] { return files::hash_received(ctx, transfer); });
}

Task<void> conclude(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                    const protocol::Settings& settings, Hashed hashed) {
  co_await run_blocking(pool, [&] { files::conclude(ctx, transfer, settings, hashed); });
}

Task<void> check_source(Pool& pool, const Context& ctx, const protocol::Transfer& transfer) {
  // The lambda returns nothing, so whatever open_source returns is destroyed at the end of the
  // lambda, on the pool thread.
  co_await run_blocking(pool, [&] { files::open_source(ctx, transfer); });
}

Task<std::vector<std::uint8_t>> read_source_chunk(Pool& pool, const Context& ctx,
                                                  const protocol::Transfer& transfer) {
  co_return co_await run_blocking(pool, [&] { return files::read_source_chunk(ctx, transfer); });
}

Task<void> fail_source(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                       tavorin::Error cause) {
  // `cause` lives in the frame and is moved into fail_source from inside the lambda, on the pool
  // thread.
  co_await run_blocking(pool, [&] { files::fail_source(ctx, transfer, std::move(cause)); });
}

}  // namespace files::async
