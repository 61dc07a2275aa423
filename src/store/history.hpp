#pragma once
// The reads whose cost must follow what they give, not the history stored
// (100,000 messages and 10,000 transfers at the limits): the outbox flush and
// the lists the API answers. Each runs as one store job.
//
// The flush reads through two partial indexes (schema.hpp) that hold only the
// rows it can send; start-up recovery reads the open messages the same way. A
// file of an earlier release gains them at its next open, and that release
// keeps them true on its own writes: no table or column is added.
//
// The lists are answered from one snapshot of the store: a read transaction
// on a read-only connection of their own, so a message saved or a status
// changed while an answer goes out never shows in it half or twice, and the
// writer is never held up (in WAL mode a reader holds back only the
// checkpoint, which catches up once the snapshot closes). A first pass parses
// every row as a full read would and adds up the exact length of the text, so
// a damaged row fails the list with the full read's error before anything is
// sent; the text then follows piece by piece from the same snapshot. A list
// of any length is held one piece at a time, never as records or as a whole.
// A row stored in its canonical text goes out as stored; any other is
// written again from its record, as the full read would.
//
// At most kListSnapshots lists are open at once in the process (a connection,
// its descriptors and page cache each). A further list waits for one to close,
// for at most its `wait`, and then fails as a store job that found no
// connection: "pool timed out while waiting for an open connection". A list
// closes when its JsonList goes: the answer ended, its client stopped reading
// and the server closed the connection, its request was dropped or the agent
// stopped. It closes on the store worker, never on the caller's thread.

// Upload reservations keep their sums between an upload's steps: see
// Session::reserve_upload_up_to and quota.cpp. A later step may count more
// than a fresh sum would, never less from the store's own writes: a published
// file the user deleted during the upload still counts until the upload ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "store/database.hpp"
#include "store/store.hpp"

namespace store {

// The peer's outgoing messages that are "pending" or "sending", in stored
// order: what the flush may send.
std::vector<protocol::Message> open_messages(Session& session, std::string_view peer_id);
// The peer's transfers in stored order, without the outgoing ones that ended
// with nothing left to tell the peer (completed, rejected, failed other than by
// a lost source): every row that gives the flush a record.
std::vector<protocol::Transfer> flushed_transfers(Session& session, std::string_view peer_id);
// The JSON lists the API answers: to_json_list of Session::messages(peer_id)
// and of Session::transfers(), with the same error for a damaged row. Whole,
// through a snapshot (below) opened on the calling thread: for tests and
// benchmarks.
std::string messages_json(Session& session, std::string_view peer_id);
std::string transfers_json(Session& session);

inline constexpr std::size_t kListSnapshots = 4;
inline constexpr std::chrono::milliseconds kListWait = std::chrono::seconds(30);

// One list read from a snapshot of its own. Its calls block: run them on the
// store worker (JsonList does) or, in tests, on any one thread at a time.
class ListSnapshot {
 public:
  // Opens a read-only connection for the list of the peer's messages, or of
  // every transfer, in a read transaction; no row is read yet, so the snapshot
  // is taken by the first check(). `session` only names the file.
  static std::shared_ptr<ListSnapshot> messages(Session& session, std::string peer_id);
  static std::shared_ptr<ListSnapshot> transfers(Session& session);
  // Ends the snapshot and closes its connection.
  ~ListSnapshot();
  ListSnapshot(const ListSnapshot&) = delete;
  ListSnapshot& operator=(const ListSnapshot&) = delete;

  // Checks the next rows, about kCheckBytes of stored text: each is parsed as
  // a full read parses it and counted toward the length. True once every row
  // is checked. A damaged row throws the full read's error.
  bool check();
  // The length of the list's text; once check() has given true.
  uint64_t length() const { return length_; }
  // The next piece of the text, about kPieceBytes or one row; empty once the
  // whole text has been given. Only after check() has given true.
  std::string piece();

  // Kept until the connection has closed (the runtime face's place in the cap).
  void hold(std::shared_ptr<void> until_closed) { held_ = std::move(until_closed); }

  static constexpr std::size_t kCheckBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kPieceBytes = 1024 * 1024;

 private:
  enum class Kind { messages, transfers };
  ListSnapshot(Session& session, Kind kind, std::string peer_id);
  Statement select();
  std::string written(std::string_view stored) const;

  std::shared_ptr<void> held_;  // let go after db_
  std::unique_ptr<Database> db_;
  Kind kind_;
  std::string peer_id_;
  std::optional<Statement> rows_;
  // Rows whose stored text is not the text the list gives, by position.
  std::vector<bool> rewritten_;
  std::size_t row_ = 0;
  uint64_t length_ = 2;  // "[" and "]"
  bool checked_ = false;
  bool started_ = false;
  bool done_ = false;
};

// A list being answered, on the runtime: its pieces are store jobs, and its
// snapshot closes on the store worker once this goes.
class JsonList {
 public:
  JsonList(Store store, std::shared_ptr<ListSnapshot> snapshot)
      : store_(std::move(store)), snapshot_(std::move(snapshot)) {}
  ~JsonList();
  JsonList(const JsonList&) = delete;
  JsonList& operator=(const JsonList&) = delete;

  // The first pass's next rows (ListSnapshot::check), one store job.
  boost::asio::awaitable<bool> check();
  // Once check() has given true.
  uint64_t length() const { return snapshot_->length(); }
  // The next piece, one store job; nothing once the text has all been given.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  Store store_;
  std::shared_ptr<ListSnapshot> snapshot_;
};

// The snapshots the process has open (for tests: the cap, and what has closed).
std::size_t open_list_snapshots();

// The same, each one job on the runtime.
boost::asio::awaitable<std::vector<protocol::Message>> open_messages(Store store,
                                                                     std::string peer_id);
boost::asio::awaitable<std::vector<protocol::Transfer>> flushed_transfers(Store store,
                                                                          std::string peer_id);
// The lists, checked: a damaged row throws here. Waits at most `wait` for a
// place among the kListSnapshots.
boost::asio::awaitable<std::unique_ptr<JsonList>> messages_list(
    Store store, std::string peer_id, std::chrono::milliseconds wait = kListWait);
boost::asio::awaitable<std::unique_ptr<JsonList>> transfers_list(
    Store store, std::chrono::milliseconds wait = kListWait);

}  // namespace store
