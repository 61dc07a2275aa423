#pragma once
// The parts of one running engine, shared by its loop, its flush, its record
// handlers and its chunk streaming. Internal to the network module. Everything
// here lives in the engine's coroutine and is touched by it alone.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/files/context.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/prefix_digest.hpp"
#include "agent/network/task_set.hpp"
#include "agent/state/receives.hpp"
#include "agent/state/state.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/records.hpp"
#include "store/async.hpp"
#include "transport/connection.hpp"

namespace network {

using Clock = std::chrono::steady_clock;
using protocol::Control;
using protocol::Direction;
using protocol::MessageStatus;
using protocol::Transfer;
using protocol::TransferFailureKind;
using protocol::TransferStatus;

// One result of `Connection::recv`: a frame or the error it ended with.
struct Received {
  std::optional<protocol::Frame> frame;
  std::optional<tavorin::Error> error;
};

// A transfer that has ended one way or the other: nothing more moves for it.
inline bool is_final(TransferStatus status) {
  return status == TransferStatus::completed || status == TransferStatus::rejected ||
         status == TransferStatus::cancelled || status == TransferStatus::failed;
}

// The receiver's report of an incoming transfer, as flushes and replies send it.
inline protocol::Control report_of(const protocol::Transfer& t) {
  return protocol::Control::TransferState{t.id, t.status, t.offset};
}

// What a handler leaves for after the gate is released.
struct FollowUp {
  std::optional<protocol::Control> reply;
  std::optional<protocol::Transfer> verify;  // a completely received transfer
  std::optional<protocol::Transfer> stream;  // an outgoing transfer to stream a chunk of
};

// A transfer as a store job read it, with the store's counts of written
// transfer and trust rows at that read: while they stand, the store still
// holds the same.
struct Known {
  protocol::Transfer transfer;
  uint64_t transfer_writes = 0;
  uint64_t trust_writes = 0;
};

// What a final transfer's record said when a flush of this session sent it.
struct FinalSent {
  TransferStatus status = TransferStatus::failed;
  std::uint64_t offset = 0;
  bool operator==(const FinalSent&) const = default;
};

// The end of the chunk streamed last for an outgoing transfer, and when.
struct ChunkMark {
  std::uint64_t end = 0;
  Clock::time_point at;
};

struct PeerEngine {
  PeerEngine(std::shared_ptr<state::State> state, transport::Connection& connection,
             std::string peer_id, std::string token, boost::asio::any_io_executor executor);

  std::shared_ptr<state::State> state;
  transport::Connection& connection;
  const std::string peer_id;
  const std::string token;
  const files::Context files;
  const store::AsyncStore db;

  Clock::time_point last_activity;
  std::set<std::string> verifying;  // ids whose check was spawned
  // Receive state per incoming id, registered with the state so that the
  // user's cancel lets go of it at once (state/receives.hpp).
  state::Receives::Entry receiving;
  state::Receives::Positions& positions;
  std::map<std::string, ChunkMark> marks;  // per outgoing id
  // Transfers whose spool file a Cancel removed in this session: the peer's
  // repeats then cost no trip to the pool. Forgotten whole at kCleanedLimit
  // (the transfers a store holds), so an endless offer and cancel flood holds
  // no more; a repeat after that looks for a file that is already gone.
  std::set<std::string> cleaned;
  static constexpr std::size_t kCleanedLimit = 10'000;
  // Cancels whose transfer the store could not read when they came: the peer
  // sends each once per session, so the next flush handles them again, and a
  // failure there ends the session, whose successor hears them again. At most
  // as many as `cleaned`; one more ends the session at once. Only canonical
  // ids are kept (36 bytes each): the id is checked before the read.
  std::set<std::string> cancels_due;
  // The final records (Cancel, and the reports of finished incoming
  // transfers) the flushes of this session sent, by transfer id: a session
  // delivers them in order or ends, so each goes once per session, and again
  // only when it changes. Holds the rows of the last flush alone.
  std::map<std::string, FinalSent> finals_sent;
  // The rows of the last flush that were still open, and the store's count of
  // transfer writes at its read: while the count stands, the next flush
  // takes these instead of reading every row again.
  struct OpenRows {
    std::vector<protocol::Transfer> rows;
    uint64_t writes = 0;
  };
  std::optional<OpenRows> open_rows;
  std::optional<Known> received;  // receiver: the last fragment's checked transfer
  std::optional<Known> streamed;  // sender: the last fragment's re-read
  // The running digest of each incoming file's durable prefix in this session;
  // handed to the check after the last chunk.
  std::map<std::string, std::shared_ptr<files::PrefixDigest>> digests;
  TaskSet tasks;  // last: aborted first when the engine ends

  // Flush: under the gate, the batch of everything the peer has not acknowledged.
  boost::asio::awaitable<std::vector<protocol::Control>> build_batch();
  // Sends the records of a batch in order.
  boost::asio::awaitable<void> send_batch(const std::vector<protocol::Control>& batch);

  // One receive result, handled under the gate; the follow-up is carried out after.
  boost::asio::awaitable<FollowUp> handle(Received received);
  boost::asio::awaitable<void> follow_up(FollowUp follow);

  // Sender: whether a report at `transfer.offset` streams the chunk there.
  void decide_stream(const protocol::Transfer& transfer, FollowUp& out) const;
  // Sender: streams the chunk at the candidate's offset and marks it.
  boost::asio::awaitable<void> send_chunk(protocol::Transfer candidate);

  // Receiver: the session check and the transfer's read for a fragment. While
  // no transfer or trust row was written since the last fragment's, only the
  // checks held in memory run again: the store would answer the same.
  boost::asio::awaitable<protocol::Transfer> fragment_transfer(std::string transfer_id);
  // Sender: the transfer as stored now, re-read only when a transfer row was
  // written since the last fragment's read.
  boost::asio::awaitable<protocol::Transfer> streamed_transfer(const std::string& transfer_id);

  // Sender: a snapshot that cannot be read fails its transfer (when still open)
  // and the peer is told with a Cancel.
  boost::asio::awaitable<void> fail_source(std::string transfer_id, tavorin::Error cause);

  // Receiver: drops what the session holds for a transfer that has ended (its
  // held fragments, its open partial file, its running digest).
  void forget_receive(const std::string& transfer_id);

  // Spawns the check of `transfer` unless this engine already did.
  void verify_once(const protocol::Transfer& transfer);
  // Receiver: has the durable prefix up to `transfer.offset` read back and fed
  // to the transfer's running digest, in the background.
  void hash_durable(const protocol::Transfer& transfer);
  void notice() const { state->events.send(); }

 private:
  boost::asio::awaitable<void> add_transfer(protocol::Transfer& transfer,
                                            std::vector<protocol::Control>& batch,
                                            std::map<std::string, FinalSent>& finals);
  // Puts the record of `transfer` into the batch, unless the transfer is final
  // and this session's flushes already sent the same; `finals` collects the
  // final ones this flush stands for.
  void put(const protocol::Transfer& transfer, protocol::Control record,
           std::vector<protocol::Control>& batch, std::map<std::string, FinalSent>& finals);
  // kCleanedLimit, or what a test set in its place.
  static std::size_t cleaned_limit();
  // Whether a Cancel of `transfer_id` still has its spool file to remove.
  bool first_cleanup(const std::string& transfer_id);
  boost::asio::awaitable<void> on_chat(const protocol::Control::Chat& chat, FollowUp& out);
  boost::asio::awaitable<void> on_chat_ack(const protocol::Control::ChatAck& ack);
  boost::asio::awaitable<void> on_offer(const protocol::Control::Offer& offer, FollowUp& out);
  // `transfer` is the report's transfer as read right after the session check.
  boost::asio::awaitable<void> on_transfer_state(const protocol::Control::TransferState& report,
                                                 protocol::Transfer transfer, FollowUp& out);
  // A report on a transfer that has no row here (store/room.hpp).
  boost::asio::awaitable<void> on_removed_transfer_state(
      const protocol::Control::TransferState& report, FollowUp& out);
  boost::asio::awaitable<void> on_cancel(const protocol::Control::Cancel& cancel);
  // A Cancel's effect on its transfer as read from the store.
  boost::asio::awaitable<void> apply_cancel(protocol::Transfer transfer);
  // The stored transfer, or nothing when there is no such row; any other
  // store error is thrown.
  boost::asio::awaitable<std::optional<protocol::Transfer>> stored_transfer(std::string id);
  // `transfer` is the fragment's transfer as read right after the session check.
  boost::asio::awaitable<void> on_data(protocol::FrameData data, protocol::Transfer transfer,
                                       FollowUp& out);
  boost::asio::awaitable<void> complete_outgoing(protocol::Transfer& transfer,
                                                 const protocol::Control::TransferState& report);
};

}  // namespace network
