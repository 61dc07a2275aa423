// File data on the wire. The sender streams one logical chunk of up to 1 MiB per
// report of a durable offset; the receiver writes fragments and syncs and reports
// each chunk end. Only the durable offset is trusted across a broken link, so a
// cut costs at most the chunk in flight.
#include <algorithm>
#include <utility>

#include "agent/files/async.hpp"
#include "agent/log/logging.hpp"
#include "agent/network/engine.hpp"
#include "agent/network/peer_engine.hpp"
#include "protocol/uuid.hpp"
#include "runtime/pool.hpp"

namespace network {

namespace {

constexpr std::size_t kFragment = protocol::Frame::kMaxPayload;

// A plain function, not a coroutine: a lambda made inside a coroutine's
// co_await expression would be destroyed twice by this compiler.
// The job holds no handle on the store: it is destroyed on the worker, where
// the last handle would make the worker join itself.
boost::asio::awaitable<Known> read_known(const store::Store& store, std::string transfer_id) {
  return store::run_async(store, [transfer_id](store::Session& s) {
    // On the worker, the only thread that writes: the count of what this read sees.
    return Known{s.transfer(transfer_id), s.db().writes(store::Table::transfers), 0};
  });
}

}  // namespace

void PeerEngine::decide_stream(const Transfer& transfer, FollowUp& out) const {
  if (auto mark = marks.find(transfer.id); mark != marks.end()) {
    const bool recent = Clock::now() - mark->second.at < state->timing.resend;
    // An empty file's only chunk ends at 0, never beyond a report: its mark
    // alone says it is in flight, or two engines would bounce empty fragments.
    const bool in_flight = mark->second.end > transfer.offset || transfer.size == 0;
    if (recent && in_flight) return;
  }
  if (transfer.offset < transfer.size || transfer.size == 0) out.stream = transfer;
}

boost::asio::awaitable<void> PeerEngine::send_chunk(Transfer candidate) {
  auto& pool = runtime::blocking_pool();
  if (!marks.contains(candidate.id)) {
    // Once per transfer and session: a peer that reconnects again and again
    // would repeat it for every waiting upload, so it is summed per peer.
    logging::summed(logging::Level::info, "tavorin_agent::network", "transfer stream starting",
                    {{"peer_id", peer_id}}, {{"streams", 1u}}, state->timing.stream_log,
                    {{"transfer_id", candidate.id}, {"offset", candidate.offset}});
  }
  std::vector<std::uint8_t> chunk;
  std::optional<tavorin::Error> unreadable;
  try {
    chunk = co_await files::async::read_source_chunk(pool, files, candidate);
  } catch (const tavorin::Error& e) {
    unreadable = e;
  }
  if (unreadable) {
    co_await fail_source(candidate.id, std::move(*unreadable));
    co_return;
  }

  const protocol::Uuid id = protocol::read_uuid(candidate.id);
  const std::uint64_t start = candidate.offset;
  const auto& seen = engine_seams().fragment_sent;
  if (chunk.empty()) {
    if (seen) seen(candidate.id, start);
    protocol::Frame empty{protocol::FrameData{id, start, true, {}}};
    co_await connection.send(empty);
  }
  for (std::size_t at = 0; at < chunk.size(); at += kFragment) {
    // The user or the peer may have ended the transfer since the last fragment.
    const Transfer current = co_await streamed_transfer(candidate.id);
    if (!protocol::is_open(current.status)) break;
    const std::size_t length = std::min(kFragment, chunk.size() - at);
    protocol::FrameData data{id, start + at, at + length == chunk.size(), {}};
    data.data.assign(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                     chunk.begin() + static_cast<std::ptrdiff_t>(at + length));
    if (seen) seen(candidate.id, data.offset);
    const protocol::Frame fragment{std::move(data)};
    co_await connection.send(fragment);
  }
  marks[candidate.id] = ChunkMark{start + chunk.size(), Clock::now()};
}

boost::asio::awaitable<Transfer> PeerEngine::streamed_transfer(const std::string& transfer_id) {
  const auto& store = db.store();
  if (streamed && streamed->transfer.id == transfer_id &&
      streamed->transfer_writes == store.writes(store::Table::transfers))
    co_return streamed->transfer;
  streamed = co_await read_known(store, transfer_id);
  co_return streamed->transfer;
}

boost::asio::awaitable<Transfer> PeerEngine::fragment_transfer(std::string transfer_id) {
  const auto& store = db.store();
  if (received && received->transfer.id == transfer_id &&
      received->transfer_writes == store.writes(store::Table::transfers) &&
      received->trust_writes == store.writes(store::Table::trust)) {
    state->check_session(peer_id, token);
    co_return received->transfer;
  }
  received.reset();  // a failed check must not leave the old one standing
  auto checked = co_await state->checked_transfer(peer_id, token, std::move(transfer_id));
  received = Known{checked.transfer, checked.transfer_writes, checked.trust_writes};
  co_return std::move(checked.transfer);
}

boost::asio::awaitable<void> PeerEngine::fail_source(std::string transfer_id,
                                                     tavorin::Error cause) {
  Transfer transfer;
  {
    auto gate = co_await state->gate(peer_id)->lock();
    co_await state->authorized(peer_id, token);
    transfer = co_await db.transfer(transfer_id);
    if (protocol::is_open(transfer.status))
      co_await files::async::fail_source(runtime::blocking_pool(), files, transfer, cause);
  }
  const bool source_lost = transfer.direction == Direction::outgoing &&
                           transfer.status == TransferStatus::failed &&
                           transfer.failure_kind == TransferFailureKind::source_unavailable;
  if (source_lost) {
    const Control cancel = Control::Cancel{transfer.id};
    co_await connection.control(cancel);
  }
  marks.erase(transfer_id);
}

boost::asio::awaitable<void> PeerEngine::on_data(protocol::FrameData data, Transfer transfer,
                                                 FollowUp& out) {
  auto& pool = runtime::blocking_pool();
  if (transfer.peer_id != peer_id) throw tavorin::Error("wrong transfer peer");
  if (transfer.direction != Direction::incoming)
    throw tavorin::Error("file data targeted an outgoing transfer");

  // Held to the end of the handling, and handed down: never taken twice.
  auto settings = co_await state->settings.read();
  co_await files::async::enforce_incoming_limit(pool, files, transfer, *settings);
  const bool final = is_final(transfer.status);
  // A chunk cut short by a cancel or a failure leaves no descriptor behind.
  if (final) forget_receive(transfer.id);
  if (final || data.offset < transfer.offset) {
    out.reply = report_of(transfer);
    co_return;
  }
  // The file is whole and being checked: answering would be another report for
  // the sender to answer with another fragment. The flush keeps reporting.
  if (transfer.offset == transfer.size && verifying.contains(transfer.id)) co_return;

  const Transfer durable = transfer;
  auto [position, fresh] = positions.try_emplace(transfer.id);
  if (fresh) position->second.position = transfer.offset;
  bool chunk_end = false;
  std::optional<tavorin::Error> failure;
  try {
    chunk_end = co_await files::async::receive_or_hold(
        pool, files, transfer, position->second, data.offset, std::move(data.data), data.last);
  } catch (const tavorin::Error& e) {
    failure = e;
  }
  if (failure) {
    // The fragment fails the transfer, not the session. A refusal leaves the
    // chunk's descriptor open: close it before the file goes.
    forget_receive(durable.id);
    Transfer failed = durable;
    failed.status = TransferStatus::failed;
    failed.error = failure->message();
    co_await db.save_transfer(failed);
    co_await files::async::remove_partial(pool, files, failed);
    out.reply = Control::TransferState{failed.id, TransferStatus::failed, failed.offset};
    notice();
    co_return;
  }
  if (!chunk_end) co_return;
  if (transfer.offset == transfer.size) {
    out.verify = transfer;  // the check's wake makes a flush report the outcome
  } else {
    hash_durable(transfer);
    out.reply = Control::TransferState{transfer.id, TransferStatus::transferring, transfer.offset};
  }
  notice();
}

}  // namespace network
