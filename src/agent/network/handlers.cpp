// Received records. Each is handled whole under the peer's gate after the
// session is checked; what must go back on the wire, or be started, is left in
// the follow-up and carried out once the gate is free.
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/files/async.hpp"
#include "agent/files/primitives.hpp"
#include "agent/network/engine.hpp"
#include "agent/network/peer_engine.hpp"
#include "protocol/ids.hpp"
#include "protocol/text.hpp"
#include "protocol/uuid.hpp"
#include "runtime/pool.hpp"

namespace network {

namespace {

constexpr std::size_t kMaxBody = 16384;
constexpr std::size_t kMaxOfferName = 120;

// Ids from a peer must already be in the form this agent writes.
void check_id(const std::string& id) {
  const protocol::Uuid bytes = protocol::read_uuid(id);
  if (protocol::uuid_to_text(bytes) != id) throw tavorin::Error("noncanonical UUID");
}

}  // namespace

boost::asio::awaitable<FollowUp> PeerEngine::handle(Received received) {
  auto gate = co_await state->gate(peer_id)->lock();
  FollowUp out;
  // The records of a file transfer start by reading their transfer: the session
  // check and that read go to the store as one job.
  if (!received.error) {
    if (auto* data = std::get_if<protocol::FrameData>(&*received.frame)) {
      Transfer transfer = co_await fragment_transfer(protocol::uuid_to_text(data->id));
      co_await on_data(std::move(*data), std::move(transfer), out);
      co_return out;
    }
    const auto* report = std::get_if<Control::TransferState>(&std::get<Control>(*received.frame));
    if (report) {
      std::optional<Transfer> transfer;
      try {
        transfer = co_await state->authorized_transfer(peer_id, token, report->id);
      } catch (const tavorin::Error& e) {
        if (e.message() != "transfer not found") throw;
      }
      if (transfer) {
        co_await on_transfer_state(*report, std::move(*transfer), out);
      } else {
        co_await on_removed_transfer_state(*report, out);
      }
      co_return out;
    }
  }
  co_await state->authorized(peer_id, token);
  if (received.error) throw std::move(*received.error);
  const auto* control = std::get_if<Control>(&*received.frame);
  if (auto* chat = std::get_if<Control::Chat>(control)) {
    co_await on_chat(*chat, out);
  } else if (auto* ack = std::get_if<Control::ChatAck>(control)) {
    co_await on_chat_ack(*ack);
  } else if (auto* offer = std::get_if<Control::Offer>(control)) {
    co_await on_offer(*offer, out);
  } else if (auto* cancel = std::get_if<Control::Cancel>(control)) {
    co_await on_cancel(*cancel);
  } else if (!std::holds_alternative<Control::Ping>(*control)) {
    // Session set-up records have no place after both sides were ready.
    throw tavorin::Error("invalid application frame");
  }
  co_return out;
}

boost::asio::awaitable<void> PeerEngine::on_chat(const Control::Chat& chat, FollowUp& out) {
  check_id(chat.id);
  if (chat.body.size() > kMaxBody || protocol::text::trim_white_space(chat.body).empty())
    throw tavorin::Error("invalid message");
  protocol::Message message{chat.id,   peer_id,         Direction::incoming,
                            chat.body, chat.created_at, MessageStatus::sent};
  state->made_room("messages", co_await db.insert_message(std::move(message)));
  out.reply = Control::ChatAck{chat.id};
  notice();
}

boost::asio::awaitable<void> PeerEngine::on_chat_ack(const Control::ChatAck& ack) {
  std::optional<protocol::Message> found;
  try {
    found = co_await db.message(ack.id);
  } catch (const tavorin::Error& e) {
    // Sent, and its row went to make room at the history limit before the
    // acknowledgement came: nothing is left to mark.
    if (e.message() != "message not found") throw;
    co_return;
  }
  protocol::Message& message = *found;
  if (message.peer_id != peer_id || message.direction != Direction::outgoing)
    throw tavorin::Error("unexpected message ACK");
  message.status = MessageStatus::sent;
  co_await db.save_message(std::move(message));
  notice();
}

boost::asio::awaitable<void> PeerEngine::on_offer(const Control::Offer& offer, FollowUp& out) {
  check_id(offer.id);
  if (!protocol::valid_id(offer.sha256) ||
      protocol::text::count_code_points(offer.name) > kMaxOfferName)
    throw tavorin::Error("invalid file offer");
  Transfer incoming;
  incoming.id = offer.id;
  incoming.peer_id = peer_id;
  incoming.direction = Direction::incoming;
  incoming.name = protocol::safe_name(offer.name);
  incoming.size = offer.size;
  incoming.sha256 = offer.sha256;
  incoming.offset = 0;
  incoming.status = TransferStatus::offered;
  incoming.created_at = offer.created_at;

  // Held to the end of the handling, so the limit cannot change in between.
  auto settings = co_await state->settings.read();
  auto outcome = co_await db.receive_offer(incoming, settings->max_file_size, offer.retry);
  if (!outcome) {
    out.reply = Control::TransferState{offer.id, TransferStatus::rejected, 0};
    co_return;
  }
  if (outcome->remembered) {
    // Its row went to make room: the end it had is the answer, nothing moves.
    out.reply = report_of(outcome->transfer);
    co_return;
  }
  state->made_room("transfers", outcome->removed);
  Transfer& stored = outcome->transfer;
  auto& pool = runtime::blocking_pool();
  // A repeat of a transfer in progress may find it over a lowered limit.
  if (co_await files::async::enforce_incoming_limit(pool, files, stored, *settings))
    forget_receive(stored.id);
  if (outcome->reopened) {
    co_await files::async::remove_partial(pool, files, stored);
    forget_receive(stored.id);  // the new partial file starts empty
    verifying.erase(stored.id);
    finals_sent.erase(stored.id);
  }
  out.reply = report_of(stored);
  notice();
}

boost::asio::awaitable<void> PeerEngine::on_transfer_state(const Control::TransferState& report,
                                                           Transfer transfer, FollowUp& out) {
  if (transfer.peer_id != peer_id || transfer.direction != Direction::outgoing ||
      report.offset > transfer.size)
    throw tavorin::Error("unexpected transfer status");

  if (!protocol::is_open(transfer.status)) {
    // Receipts of final transfers come back on every flush and change nothing,
    // except a completion that arrives after the snapshot went missing.
    const bool source_lost = transfer.status == TransferStatus::failed &&
                             transfer.failure_kind == TransferFailureKind::source_unavailable;
    if (source_lost && report.status == TransferStatus::completed) {
      co_await complete_outgoing(transfer, report);
      notice();
    }
    co_return;
  }

  auto& pool = runtime::blocking_pool();
  switch (report.status) {
    case TransferStatus::offered:
    case TransferStatus::awaiting_accept:
      break;
    case TransferStatus::transferring:
    case TransferStatus::paused:
      if (report.offset % files::chunk_size != 0 && report.offset != transfer.size)
        throw tavorin::Error("invalid resume offset");
      transfer.offset = report.offset;
      transfer.status = TransferStatus::transferring;
      co_await db.save_transfer(transfer);
      decide_stream(transfer, out);
      break;
    case TransferStatus::completed:
      co_await complete_outgoing(transfer, report);
      break;
    case TransferStatus::rejected:
    case TransferStatus::cancelled:
      co_await files::async::remove_partial(pool, files, transfer);
      transfer.status = report.status;
      marks.erase(transfer.id);
      co_await db.save_transfer(transfer);
      break;
    case TransferStatus::failed:
      // A transfer offered (again) with retry resets the peer's failed copy; a
      // failure report that crossed that offer is stale and must not undo it.
      if (transfer.status == TransferStatus::awaiting_accept) break;
      transfer.status = TransferStatus::failed;
      marks.erase(transfer.id);
      co_await db.save_transfer(transfer);
      break;
  }
  notice();
}

boost::asio::awaitable<void> PeerEngine::on_removed_transfer_state(
    const Control::TransferState& report, FollowUp& out) {
  // A report on a transfer whose row here was final and went to make room at
  // the history limit. A receiver that still holds it open never heard the
  // Cancel (or the lost source) that ended it here: it hears it now. Any other
  // report changes nothing.
  const auto removed = co_await db.removed_transfer(report.id);
  if (!removed || removed->peer_id != peer_id || removed->direction != Direction::outgoing)
    co_return;
  const bool ended_here =
      removed->status == TransferStatus::cancelled || removed->status == TransferStatus::failed;
  if (ended_here && protocol::is_open(report.status)) out.reply = Control::Cancel{report.id};
}

boost::asio::awaitable<void> PeerEngine::complete_outgoing(Transfer& transfer,
                                                           const Control::TransferState& report) {
  if (report.offset != transfer.size) throw tavorin::Error("incomplete completion receipt");
  transfer.offset = transfer.size;
  transfer.status = TransferStatus::completed;
  transfer.failure_kind.reset();
  transfer.error.reset();
  co_await db.save_transfer(transfer);
  co_await files::async::remove_partial(runtime::blocking_pool(), files, transfer);
}

boost::asio::awaitable<void> PeerEngine::on_cancel(const Control::Cancel& cancel) {
  // Before anything is looked up or kept: an id kept for the next flush
  // would otherwise hold whatever text the peer sent.
  check_id(cancel.id);
  std::optional<Transfer> found;
  try {
    found = co_await stored_transfer(cancel.id);
  } catch (const tavorin::Error&) {
    // The peer sends it once per session: dropped now, the transfer would
    // stay open here until the next one. The next flush reads it again.
    if (cancels_due.size() >= cleaned_limit()) throw;
    cancels_due.insert(cancel.id);
    co_return;
  }
  if (found) co_await apply_cancel(std::move(*found));  // else nothing to cancel here
}

boost::asio::awaitable<void> PeerEngine::apply_cancel(Transfer transfer) {
  if (transfer.peer_id != peer_id) throw tavorin::Error("wrong cancellation peer");
  if (protocol::is_open(transfer.status)) {
    transfer.status = TransferStatus::cancelled;
    co_await db.save_transfer(transfer);
    notice();
  }
  if (transfer.status == TransferStatus::cancelled && first_cleanup(transfer.id)) {
    forget_receive(transfer.id);  // closes the descriptor of a chunk cut short
    co_await files::async::remove_partial(runtime::blocking_pool(), files, transfer);
  }
}

boost::asio::awaitable<std::optional<Transfer>> PeerEngine::stored_transfer(std::string id) {
  std::optional<Transfer> found;
  try {
    found = co_await db.transfer(std::move(id));
  } catch (const tavorin::Error& e) {
    if (e.message() != "transfer not found") throw;
  }
  co_return found;
}

std::size_t PeerEngine::cleaned_limit() {
  const std::size_t seam = engine_seams().cleaned_limit;
  return seam != 0 ? seam : kCleanedLimit;
}

bool PeerEngine::first_cleanup(const std::string& transfer_id) {
  if (cleaned.size() >= cleaned_limit()) cleaned.clear();
  return cleaned.insert(transfer_id).second;
}

boost::asio::awaitable<void> PeerEngine::follow_up(FollowUp follow) {
  if (follow.verify) verify_once(*follow.verify);
  if (follow.reply) co_await connection.control(*follow.reply);
  if (follow.stream) co_await send_chunk(*follow.stream);
}

}  // namespace network
