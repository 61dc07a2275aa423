// The flush: the store is the queue, so every tick re-sends the whole state the
// peer has not acknowledged. The batch is built under the peer's gate and sent
// after it is released, so a slow peer never holds up the local API.
//
// A final state (a Cancel, the report of a finished incoming transfer) is the
// exception: it is sent by the first flush of each session and again only when
// it changes. The connection delivers records in order or ends the session,
// and the next session's first flush sends it again, so repeating it every
// tick would only cost both sides a record per finished transfer.
#include <map>
#include <string>
#include <utility>

#include "agent/files/async.hpp"
#include "agent/network/peer_engine.hpp"
#include "runtime/pool.hpp"
#include "store/history.hpp"

namespace network {

namespace {

// Whether the chat can ever travel: its date and size as the codec sees them.
bool encodable(const Control::Chat& chat) {
  try {
    (void)protocol::Frame{Control{chat}}.encode();
    return true;
  } catch (const tavorin::Error&) {
    return false;
  }
}

struct Flushed {
  std::vector<Transfer> rows;
  uint64_t writes = 0;
};

// A plain function, not a coroutine: a lambda made inside a coroutine's
// co_await expression would be destroyed twice by this compiler.
// The job holds no handle on the store: it is destroyed on the worker, where
// the last handle would make the worker join itself.
boost::asio::awaitable<Flushed> read_flushed(const store::Store& store, std::string peer_id) {
  return store::run_async(store, [peer_id](store::Session& s) {
    // On the worker, the only thread that writes: the count of what this read sees.
    return Flushed{store::flushed_transfers(s, peer_id), s.db().writes(store::Table::transfers)};
  });
}

}  // namespace

boost::asio::awaitable<std::vector<Control>> PeerEngine::build_batch() {
  auto gate = co_await state->gate(peer_id)->lock();
  co_await state->authorized(peer_id, token);
  // Cancels whose transfer could not be read when they came: a failure now
  // ends the session like any of the flush's.
  for (const std::string& id : std::exchange(cancels_due, {}))
    if (auto found = co_await stored_transfer(id)) co_await apply_cancel(std::move(*found));
  std::vector<Control> batch{Control::Ping{}};

  // Only the rows that can give a record are read, so a full history costs
  // nothing per tick. The index may hold a row the parser reads otherwise
  // (one SQLite does not take for JSON); the record decides.
  std::vector<protocol::Message> messages = co_await store::open_messages(db.store(), peer_id);
  for (auto& message : messages) {
    if (message.direction != Direction::outgoing) continue;
    if (message.status != MessageStatus::pending && message.status != MessageStatus::sending)
      continue;
    Control::Chat chat = protocol::control(message);
    if (!encodable(chat)) {
      message.status = MessageStatus::failed;
      co_await db.save_message(message);
      notice();
      continue;
    }
    batch.emplace_back(std::move(chat));
    // A chat already "sending" is left as stored: rewriting the same row would
    // still rewrite its index entry, one disk sync per chat and tick.
    if (message.status == MessageStatus::sending) continue;
    message.status = MessageStatus::sending;
    // "sending" never outlives the agent (recovery and the session's end turn
    // it back into "pending"), so the chat need not wait for the disk.
    co_await db.save_message_unsynced(std::move(message));
  }

  // While no transfer row was written since the last read, its open rows are
  // all the store would give that is not already sent: an idle session at the
  // history limit reads no row per tick.
  const auto& store = db.store();
  const bool reread = !open_rows || open_rows->writes != store.writes(store::Table::transfers);
  Flushed read;
  if (reread) {
    read = co_await read_flushed(store, peer_id);
  } else {
    read.rows = open_rows->rows;
    read.writes = open_rows->writes;
  }
  // A read gives every row: those it leaves out are gone or open again, and
  // are forgotten.
  std::map<std::string, FinalSent> fresh;
  auto& finals = reread ? fresh : finals_sent;
  std::vector<Transfer> still_open;
  for (auto& transfer : read.rows) {
    co_await add_transfer(transfer, batch, finals);
    if (!is_final(transfer.status)) still_open.push_back(std::move(transfer));
  }
  if (reread) finals_sent = std::move(fresh);
  open_rows = OpenRows{std::move(still_open), read.writes};
  co_return batch;
}

void PeerEngine::put(const Transfer& transfer, Control record, std::vector<Control>& batch,
                     std::map<std::string, FinalSent>& finals) {
  if (!is_final(transfer.status)) {
    batch.push_back(std::move(record));
    return;
  }
  const FinalSent now{transfer.status, transfer.offset};
  const auto sent = finals_sent.find(transfer.id);
  const bool repeat = sent != finals_sent.end() && sent->second == now;
  finals.insert_or_assign(transfer.id, now);  // `finals` may be `finals_sent` itself
  if (!repeat) batch.push_back(std::move(record));
}

// One transfer's part of the batch; the first matching row of the flush table.
boost::asio::awaitable<void> PeerEngine::add_transfer(Transfer& transfer,
                                                      std::vector<Control>& batch,
                                                      std::map<std::string, FinalSent>& finals) {
  auto& pool = runtime::blocking_pool();
  const bool outgoing = transfer.direction == Direction::outgoing;
  const TransferStatus status = transfer.status;
  if (status == TransferStatus::cancelled) {
    put(transfer, Control::Cancel{transfer.id}, batch, finals);
  } else if (outgoing && status == TransferStatus::failed) {
    if (transfer.failure_kind == TransferFailureKind::source_unavailable)
      put(transfer, Control::Cancel{transfer.id}, batch, finals);
  } else if (outgoing) {
    if (!protocol::is_open(status)) co_return;
    std::optional<tavorin::Error> unusable;
    try {
      co_await files::async::check_source(pool, files, transfer);
    } catch (const tavorin::Error& e) {
      unusable = e;
    }
    if (unusable) {
      co_await files::async::fail_source(pool, files, transfer, std::move(*unusable));
      put(transfer, Control::Cancel{transfer.id}, batch, finals);
      co_return;
    }
    batch.emplace_back(Control::Offer{transfer.id, transfer.name, transfer.size, transfer.sha256,
                                      transfer.created_at,
                                      status == TransferStatus::awaiting_accept});
  } else if (status == TransferStatus::offered) {
    co_return;
  } else if (status == TransferStatus::transferring || status == TransferStatus::paused) {
    {
      // Held only around the call: it must not take the lock again inside.
      auto settings = co_await state->settings.read();
      if (co_await files::async::enforce_incoming_limit(pool, files, transfer, *settings))
        forget_receive(transfer.id);  // over a lowered limit: the chunk in progress goes
    }
    const bool still_open = transfer.status == TransferStatus::transferring ||
                            transfer.status == TransferStatus::paused;
    if (still_open && transfer.offset == transfer.size) verify_once(transfer);
    put(transfer, report_of(transfer), batch, finals);
  } else {
    put(transfer, report_of(transfer), batch, finals);
  }
}

boost::asio::awaitable<void> PeerEngine::send_batch(const std::vector<Control>& batch) {
  for (const auto& record : batch) co_await connection.control(record);
}

}  // namespace network
