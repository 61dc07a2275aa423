#pragma once
// The transfer file operations as coroutines: each runs its blocking work on
// the runtime's pool of blocking threads and resumes the caller on its own
// executor, so no executor thread waits on the disk. References passed in
// (the transfer, the receive position) must stay valid until the call
// returns; a cancelled caller still waits for the work it started.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/files/context.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"
#include "runtime/pool.hpp"
#include "runtime/rw_lock.hpp"

namespace files::async {

using Pool = runtime::BlockingPool;
template <class T>
using Task = boost::asio::awaitable<T>;
using SettingsLock = runtime::RwLock<protocol::Settings>;

// The published name in the current download folder; the read lock is held
// only while the path is built.
Task<std::filesystem::path> download_path(SettingsLock& settings,
                                          const protocol::Transfer& transfer);

Task<void> sync_dir(Pool& pool, std::filesystem::path folder);
Task<std::string> hash_file(Pool& pool, std::filesystem::path path);
Task<void> remove_partial(Pool& pool, const Context& ctx, const protocol::Transfer& transfer);
Task<bool> matches_download(Pool& pool, std::filesystem::path path,
                            const protocol::Transfer& transfer);
Task<CutResult> truncate_partial(Pool& pool, const Context& ctx,
                                 const protocol::Transfer& transfer);

Task<void> create_partial(Pool& pool, const Context& ctx, const protocol::Transfer& transfer);
Task<bool> receive_fragment(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                            uint64_t& expected, uint64_t offset, std::span<const std::uint8_t> data,
                            bool last);
Task<bool> receive_fragment(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                            Receive& rx, uint64_t offset, std::span<const std::uint8_t> data,
                            bool last);
// As receive_fragment, but a fragment in the middle of a chunk whose first
// fragment opened the file is only checked and held (hold_fragment), on the
// calling thread: the chunk end writes it. A chunk costs two trips to the pool.
Task<bool> receive_or_hold(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                           Receive& rx, uint64_t offset, std::vector<std::uint8_t> data, bool last);
// `settings` is what the caller read under the settings' read lock, which it
// keeps for the whole handling of the fragment. A size within the limit is
// decided on the calling thread: the common case costs no trip to the pool.
Task<bool> enforce_incoming_limit(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                                  const protocol::Settings& settings);
// Takes the settings' read lock before the destination is computed and keeps
// it until the completion is recorded, so the download folder cannot change
// in between.
Task<void> publish(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                   SettingsLock& settings);
// For a caller that already holds the read lock.
Task<void> publish(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                   const protocol::Settings& settings);
Task<void> record_completion(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                             std::filesystem::path published);
// The end of a fully received transfer (files::conclude), for a caller that
// holds the peer's gate and the settings' read lock; the hash is taken
// before, without them, so a large file holds up nothing.
Task<Hashed> hash_received(Pool& pool, const Context& ctx, const protocol::Transfer& transfer);
Task<void> conclude(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                    const protocol::Settings& settings, Hashed hashed);

// Opens and checks the snapshot; the handle is closed again at once (the offer check).
Task<void> check_source(Pool& pool, const Context& ctx, const protocol::Transfer& transfer);
Task<std::vector<std::uint8_t>> read_source_chunk(Pool& pool, const Context& ctx,
                                                  const protocol::Transfer& transfer);
Task<void> fail_source(Pool& pool, const Context& ctx, protocol::Transfer& transfer,
                       tavorin::Error cause);

}  // namespace files::async
