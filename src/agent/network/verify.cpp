// The check of a completely received file. The hash is taken before any lock,
// so a large file does not hold up the peer's other work; everything after it
// runs under the peer's gate and the settings read lock, so the record, the
// limit and the download folder cannot change until the outcome is saved.
#include "agent/network/verify.hpp"

#include <utility>

#include "agent/files/async.hpp"
#include "agent/files/recover.hpp"
#include "agent/network/peer_engine.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"

namespace network {

boost::asio::awaitable<void> verify_transfer(std::shared_ptr<state::State> state,
                                             std::string peer_id, std::string token,
                                             Transfer transfer,
                                             std::shared_ptr<files::PrefixDigest> digest) {
  auto& pool = runtime::blocking_pool();
  const files::Context ctx = files::context_of(*state);
  const store::AsyncStore db(state->store);

  files::Hashed hashed;
  try {
    if (digest)
      hashed.sha256 = co_await runtime::run_blocking(pool, [&] { return digest->finish(); });
  } catch (const tavorin::Error& e) {
    hashed.failure = e;
  }
  if (!hashed.sha256 && !hashed.failure)
    hashed = co_await files::async::hash_received(pool, ctx, transfer);

  auto gate = co_await state->gate(peer_id)->lock();
  co_await state->authorized(peer_id, token);
  Transfer record = co_await db.transfer(transfer.id);
  auto settings = co_await state->settings.read();
  co_await files::async::enforce_incoming_limit(pool, ctx, record, *settings);
  if (is_final(record.status)) co_return;

  // Published, failed, or kept for another attempt when the failure may pass;
  // the session goes on whichever it is.
  co_await files::async::conclude(pool, ctx, record, *settings, std::move(hashed));
  state->outbox.notify_all();
  state->events.send();
}

}  // namespace network
