// The check of a completely received file. The hash is taken before any lock,
// so a large file does not hold up the peer's other work; everything after it
// runs under the peer's gate and the settings read lock, so the record, the
// limit and the download folder cannot change until the outcome is saved.
#include "agent/network/verify.hpp"

#include <optional>
#include <utility>

#include "agent/files/async.hpp"
#include "agent/files/recover.hpp"
#include "agent/network/peer_engine.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"

namespace network {

namespace {

using protocol::Transfer;
using protocol::TransferStatus;

}  // namespace

boost::asio::awaitable<void> verify_transfer(std::shared_ptr<state::State> state,
                                             std::string peer_id, std::string token,
                                             Transfer transfer,
                                             std::shared_ptr<files::PrefixDigest> digest) {
  auto& pool = runtime::blocking_pool();
  const files::Context ctx = files::context_of(*state);
  const store::AsyncStore db(state->store);

  std::optional<std::string> hash;
  std::optional<tavorin::Error> failure;
  try {
    if (digest) hash = co_await runtime::run_blocking(pool, [&] { return digest->finish(); });
    if (!hash) hash = co_await files::async::hash_file(pool, files::spool_path(ctx, transfer));
  } catch (const tavorin::Error& e) {
    failure = e;
  }

  auto gate = co_await state->gate(peer_id)->lock();
  co_await state->authorized(peer_id, token);
  Transfer record = co_await db.transfer(transfer.id);
  auto settings = co_await state->settings.read();
  co_await files::async::enforce_incoming_limit(pool, ctx, record, *settings);
  if (is_final(record.status)) co_return;

  if (!failure && *hash != transfer.sha256) failure = tavorin::Error("SHA-256 mismatch");
  if (!failure) {
    Transfer published = record;
    try {
      co_await files::async::publish(pool, ctx, published, *settings);
    } catch (const tavorin::Error& e) {
      failure = e;
    }
    // The completion is saved before the partial file is removed: when only
    // that removal failed, the file is published and whole, and the completion
    // stands (the next start's recovery removes the leftover).
    if (failure) {
      const Transfer stored = co_await db.transfer(record.id);
      if (stored.status == TransferStatus::completed) failure.reset();
    }
    if (!failure) {
      state->outbox.notify_all();
      state->events.send();
      co_return;
    }
  }

  // A failure of the file itself: the transfer fails, the session goes on.
  record.status = TransferStatus::failed;
  record.error = failure->message();
  co_await db.save_transfer(record);
  co_await files::async::remove_partial(pool, ctx, record);
  state->outbox.notify_all();
  state->events.send();
}

}  // namespace network
