#include <exception>
#include <optional>
#include <utility>

#include "agent/files/async.hpp"
#include "agent/state/receives.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"

namespace state {

namespace {

using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

bool is_incoming_offer(const Transfer& t) {
  return t.direction == Direction::incoming && t.status == TransferStatus::offered;
}

// A failed outgoing transfer can be closed without the peer's trust: its snapshot
// is ours alone, and the user must be able to drop it after unpairing.
bool is_failed_outgoing(const Transfer& t) {
  return t.direction == Direction::outgoing && t.status == TransferStatus::failed;
}

}  // namespace

boost::asio::awaitable<void> State::transfer_action(std::string transfer_id, std::string action) {
  ::store::AsyncStore db(store);
  auto& pool = runtime::blocking_pool();
  const files::Context ctx{data_dir, &store, {}};

  // The first read only finds the peer; it may be stale by the time the gate is ours.
  const Transfer first = co_await db.transfer(transfer_id);
  // A received file to publish again is hashed before the gate, as its check
  // was: a large file must not hold up the peer's other work.
  std::optional<files::Hashed> hashed;
  if (action == "retry" && files::awaits_publication(first))
    hashed = co_await files::async::hash_received(pool, ctx, first);
  auto gate_guard = co_await gate(first.peer_id)->lock();
  Transfer transfer = co_await db.transfer(transfer_id);
  std::optional<tavorin::Error> unpublished;

  if (!(action == "cancel" && is_failed_outgoing(transfer))) co_await db.trusted(transfer.peer_id);

  if (action == "accept") {
    if (!is_incoming_offer(transfer)) throw tavorin::Error("only incoming offers can be accepted");
    {
      auto current = co_await settings.read();
      if (transfer.size > current->max_file_size)
        throw tavorin::Error("file exceeds configured limit");
    }
    transfer.status = TransferStatus::transferring;
    co_await db.reserve(transfer);
    std::optional<tavorin::Error> creation;
    try {
      co_await files::async::create_partial(pool, ctx, transfer);
    } catch (const std::exception& e) {
      creation = tavorin::as_error(e);
    }
    if (creation) {
      // Kept so the transfer list shows why; like every failed action, no signal follows.
      transfer.status = TransferStatus::failed;
      transfer.error = creation->message();
      co_await db.save_transfer(transfer);
      throw std::move(*creation);
    }
  } else if (action == "reject") {
    if (!is_incoming_offer(transfer)) throw tavorin::Error("only incoming offers can be rejected");
    transfer.status = TransferStatus::rejected;
    co_await db.save_transfer(transfer);
  } else if (action == "cancel") {
    const bool failed_outgoing = is_failed_outgoing(transfer);
    if (!protocol::is_open(transfer.status) && !failed_outgoing)
      throw tavorin::Error("transfer is already finished");
    co_await files::async::remove_partial(pool, ctx, transfer);
    if (failed_outgoing) {
      transfer.failure_kind.reset();
      transfer.error.reset();
    }
    transfer.status = TransferStatus::cancelled;
    co_await db.save_transfer(transfer);
    // A session in the middle of a chunk of it holds the chunk's buffer and
    // its partial file open; the peer need never send another fragment.
    if (transfer.direction == Direction::incoming) receives->release(transfer.peer_id, transfer.id);
  } else if (action == "retry" && files::awaits_publication(transfer)) {
    if (!hashed) hashed = co_await files::async::hash_received(pool, ctx, transfer);
    auto current = co_await settings.read();
    if (!co_await files::async::enforce_incoming_limit(pool, ctx, transfer, *current))
      co_await files::async::conclude(pool, ctx, transfer, *current, std::move(*hashed));
    // Saved as it ended; the user hears why it is not published yet.
    if (transfer.status != TransferStatus::completed)
      unpublished = tavorin::Error(transfer.error.value_or("received file was not published"));
  } else if (action == "retry") {
    // What a retry does for an incoming transfer is to publish its kept file.
    if (transfer.direction == Direction::incoming)
      throw tavorin::Error("only received files kept but not yet published can be retried");
    if (transfer.status != TransferStatus::paused && transfer.status != TransferStatus::failed)
      throw tavorin::Error("only paused or failed outgoing transfers can be retried");
    if (transfer.status == TransferStatus::failed &&
        transfer.failure_kind == protocol::TransferFailureKind::source_unavailable)
      throw tavorin::Error("source snapshot is unavailable; upload the file again");
    co_await files::async::check_source(pool, ctx, transfer);
    transfer.status = TransferStatus::awaiting_accept;
    transfer.error.reset();
    co_await db.reserve(transfer);
  } else {
    throw tavorin::Error("unknown action");
  }

  outbox.notify_all();
  events.send();
  if (unpublished) throw std::move(*unpublished);
}

}  // namespace state
