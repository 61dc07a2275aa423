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
// writer is never held up. The snapshot is held only while the text is
// written, never while it is sent: every row is parsed as a full read would
// and written to a spill (store/list_spill.hpp), in jobs of about
// kCheckBytes of stored text so other store work goes between them; then the
// snapshot closes, and the answer is sent from the spill with its exact
// length declared. A damaged row fails the list with the full read's error
// before anything is sent. How long a snapshot lives follows the length of
// the list, whatever its reader does, so the checkpoint catches up and the
// log is reused (the writer's connection bounds its size, database.hpp).
// A list of any length is held in memory one piece at a time at most, never
// as records or as a whole. A row stored in its canonical text goes out as
// stored; any other is written again from its record, as the full read would.
//
// At most kListSnapshots lists are written at once in the process (a
// connection, its descriptors and page cache each). A further list waits for
// a place, for at most its asker's `wait`, and then fails as a store job that
// found no connection: "pool timed out while waiting for an open connection".
// A freed place goes to the lists whose request showed the API token before
// all others, each kind in the order they came: however many strangers queue,
// the page's list waits only for the lists being written. A list whose client
// has gone (ListAsker::gone, asked while it waits and between its jobs)
// leaves the line, or stops writing and lets its snapshot and place go:
// "list request abandoned by its client".
//
// A list that gets its place at a state of the history at which the same list
// has been written, while that text is still being answered, reads that text:
// it lets its place go at once and takes no snapshot and no spill of its own.
// The state is the count of the worker connection's writes to the table
// listed and the file's data version (a commit by any other connection), read
// in the job that would take the snapshot; a text cut to make room is never
// read again.
//
// A list's spill goes when the last JsonList reading it goes: the answer
// ended, its client stopped reading and the server closed the connection, its
// request was dropped or the agent stopped. Snapshot and spill close on the
// store worker, never on the caller's thread.

// Upload reservations keep their sums between an upload's steps: see
// Session::reserve_upload_up_to and quota.cpp. A later step may count more
// than a fresh sum would, never less from the store's own writes: a published
// file the user deleted during the upload still counts until the upload ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "store/database.hpp"
#include "store/list_spill.hpp"
#include "store/store.hpp"

namespace store {

// The peer's outgoing messages that are "pending" or "sending", in stored
// order: what the flush may send.
std::vector<protocol::Message> open_messages(Session& session, std::string_view peer_id);
// The peer's transfers in stored order, without the outgoing ones that ended
// with nothing left to tell the peer (completed, rejected, failed other than by
// a lost source): every row that gives the flush a record.
std::vector<protocol::Transfer> flushed_transfers(Session& session, std::string_view peer_id);
// The peer's open transfers ("offered" to "paused"), in stored order: what a
// session's end puts back into a resumable state. Read through the index of
// open rows, so its cost is that of the few open ones, not of the history.
std::vector<protocol::Transfer> open_transfers_of(Session& session, std::string_view peer_id);
// The JSON lists the API answers: to_json_list of Session::messages(peer_id)
// and of Session::transfers(), with the same error for a damaged row. Whole,
// through a snapshot (below) opened on the calling thread: for tests and
// benchmarks.
std::string messages_json(Session& session, std::string_view peer_id);
std::string transfers_json(Session& session);

inline constexpr std::size_t kListSnapshots = 4;
inline constexpr std::chrono::milliseconds kListWait = std::chrono::seconds(30);
inline constexpr const char* kListAbandoned = "list request abandoned by its client";

// Who asks for a list: what the line ranks it by, how long it may wait for a
// place, and how to tell that nobody will read its answer.
struct ListAsker {
  // The request showed the API token, or came on a connection that did.
  bool proved = false;
  std::chrono::milliseconds wait = kListWait;
  // True once the client has gone. Called on the caller's executor, while the
  // list waits for a place (every kGoneCheck) and between its jobs; empty for
  // a caller that cannot tell.
  std::function<bool()> gone = nullptr;

  static constexpr std::chrono::milliseconds kGoneCheck{100};
};

// One list read from a snapshot of its own. Its calls block: run them on the
// store worker (JsonList does) or, in tests, on any one thread at a time.
class ListSnapshot {
 public:
  enum class Kind { messages, transfers };

  // Opens a read-only connection for the list of the peer's messages, or of
  // every transfer, and takes the snapshot: a read transaction, its first row
  // read. `session` is the worker's: it names the file and gives the state of
  // the history the snapshot shows.
  static std::shared_ptr<ListSnapshot> messages(Session& session, std::string peer_id);
  static std::shared_ptr<ListSnapshot> transfers(Session& session);
  ListSnapshot(Session& session, Kind kind, std::string peer_id);
  // Ends the snapshot and closes its connection, if write_to has not.
  ~ListSnapshot();
  ListSnapshot(const ListSnapshot&) = delete;
  ListSnapshot& operator=(const ListSnapshot&) = delete;

  // Writes the next rows, about kCheckBytes of stored text, to `spill`, each
  // parsed as a full read parses it. True once every row is written: the
  // spill is finished, the snapshot ended, its connection closed and its
  // place let go. A damaged row throws the full read's error.
  bool write_to(ListSpill& spill);

  // Kept until the connection has closed (the runtime face's place in the cap).
  void hold(std::shared_ptr<void> until_closed) { held_ = std::move(until_closed); }
  // The list and the state of the history it shows: two snapshots with the
  // same key write the same text.
  const std::string& key() const { return key_; }

  // Small: a piece of an answer being sent, a store job too, waits for one
  // such job of each list being written.
  static constexpr std::size_t kCheckBytes = 1024 * 1024;
  static constexpr std::size_t kPieceBytes = ListSpill::kPieceBytes;

 private:
  Statement select();
  std::string written(std::string_view stored) const;
  void close();

  std::shared_ptr<void> held_;  // let go after db_
  std::string key_;
  std::unique_ptr<Database> db_;
  Kind kind_;
  std::string peer_id_;
  std::optional<Statement> rows_;
  bool row_ = false;  // rows_ stands on a row not yet written
  bool first_ = true;
};

// A list being answered, on the runtime: its jobs run on the store worker,
// and its snapshot and spill close there once this goes.
class JsonList {
 public:
  // Writes the text from `snapshot` into a spill of its own.
  JsonList(Store store, std::shared_ptr<ListSnapshot> snapshot);
  // Reads `text`, a list written whole at the same state (see above).
  JsonList(Store store, std::shared_ptr<ListSpill> text);
  ~JsonList();
  JsonList(const JsonList&) = delete;
  JsonList& operator=(const JsonList&) = delete;

  // Writes the next rows to the spill (ListSnapshot::write_to), one store job;
  // true at once for a text written already.
  boost::asio::awaitable<bool> check();
  // Once check() has given true.
  uint64_t length() const { return spill_->length(); }
  // The next piece, one store job; nothing once the text has all been given.
  // Throws kListCut when the spill was cut to make room.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  Store store_;
  std::shared_ptr<ListSnapshot> snapshot_;
  std::shared_ptr<ListSpill> spill_;
  std::uint64_t read_ = 0;
};

// The snapshots the process has open (for tests: the cap, and what has closed).
std::size_t open_list_snapshots();
// The lists waiting for a place whose request showed the token, or did not
// (for tests).
std::size_t lists_waiting(bool proved);
// A place among the kListSnapshots, as ranked above, waited for at most
// `asker.wait` ("pool timed out while waiting for an open connection", or
// kListAbandoned once the asker has gone); given back when the last copy
// goes. What the lists take before their snapshot.
boost::asio::awaitable<std::shared_ptr<void>> take_list_place(ListAsker asker);

// The same, each one job on the runtime.
boost::asio::awaitable<std::vector<protocol::Message>> open_messages(Store store,
                                                                     std::string peer_id);
boost::asio::awaitable<std::vector<protocol::Transfer>> flushed_transfers(Store store,
                                                                          std::string peer_id);
boost::asio::awaitable<std::vector<protocol::Transfer>> open_transfers_of(Store store,
                                                                          std::string peer_id);
// The lists, checked: a damaged row throws here. Each waits for a place as
// take_list_place does.
boost::asio::awaitable<std::unique_ptr<JsonList>> messages_list(Store store, std::string peer_id,
                                                                ListAsker asker = {});
boost::asio::awaitable<std::unique_ptr<JsonList>> transfers_list(Store store, ListAsker asker = {});

}  // namespace store
