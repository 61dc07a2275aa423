#include "store/history.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "runtime/notify.hpp"
#include "runtime/timeout.hpp"

#include "store/async.hpp"
#include "store/database.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"

namespace store {

using boost::asio::awaitable;
using protocol::Message;
using protocol::Transfer;

namespace {

// The lists being written, and those waiting for a place: the ones whose
// request showed the token first, each in order of arrival.
struct Places {
  std::mutex mutex;
  std::size_t taken = 0;
  std::deque<std::uint64_t> proved;
  std::deque<std::uint64_t> unproved;
  std::uint64_t next = 0;
  runtime::Notify freed;

  // Under the lock.
  bool first_in_line(std::uint64_t ticket) const {
    if (!proved.empty()) return proved.front() == ticket;
    return !unproved.empty() && unproved.front() == ticket;
  }
  void leave_line(std::uint64_t ticket) {
    std::erase(proved, ticket);
    std::erase(unproved, ticket);
  }
};

Places& places() {
  static Places* const p = new Places();  // lives until the process ends
  return *p;
}

std::atomic<std::size_t>& open_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// A place, given back when the last holder lets go. Under the lock.
std::shared_ptr<void> place_taken(Places& p) {
  auto place = std::shared_ptr<void>(&p, [](void* held) {
    Places& p = *static_cast<Places*>(held);
    {
      std::lock_guard lock(p.mutex);
      --p.taken;
    }
    p.freed.notify_all();
  });
  ++p.taken;
  return place;
}

void abandon_if_gone(const std::function<bool()>& gone) {
  if (gone && gone()) throw tavorin::Error(kListAbandoned);
}

// Waits until the list `ticket` is first in line and a place is free, asking
// `gone` between wake-ups. Leaves the line however the wait ends, so the next
// in line may go.
awaitable<std::shared_ptr<void>> wait_in_line(std::uint64_t ticket, std::function<bool()> gone) {
  Places& p = places();
  struct Leave {
    Places& p;
    std::uint64_t ticket;
    ~Leave() {
      {
        std::lock_guard lock(p.mutex);
        p.leave_line(ticket);
      }
      p.freed.notify_all();
    }
  } leave{p, ticket};
  for (;;) {
    const auto heard = p.freed.listen();
    {
      std::lock_guard lock(p.mutex);
      if (p.first_in_line(ticket) && p.taken < kListSnapshots) {
        p.leave_line(ticket);
        co_return place_taken(p);
      }
    }
    abandon_if_gone(gone);
    if (gone) {
      co_await runtime::with_timeout(ListAsker::kGoneCheck, p.freed.wait(heard));
    } else {
      co_await p.freed.wait(heard);
    }
  }
}

// The texts written whole and still being read, by ListSnapshot::key: a list
// that gets its place at the same state reads one of them.
struct Written {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<ListSpill>, std::less<>> texts;
};

Written& written() {
  static Written* const w = new Written();  // lives until the process ends
  return *w;
}

// The text of `key` when one is still read and not cut; it counts as read now.
std::shared_ptr<ListSpill> written_text(const std::string& key) {
  Written& w = written();
  std::lock_guard lock(w.mutex);
  const auto it = w.texts.find(key);
  if (it == w.texts.end()) return nullptr;
  auto text = it->second.lock();
  if (text && text->share()) return text;
  w.texts.erase(it);
  return nullptr;
}

void keep_written(const std::string& key, const std::shared_ptr<ListSpill>& text) {
  Written& w = written();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.texts, [](const auto& entry) { return entry.second.expired(); });
  w.texts[key] = text;
}

// The list and the state of the history a snapshot taken in this job shows.
// The connection's address tells stores apart: a spill keeps its store open.
std::string list_key(Session& session, ListSnapshot::Kind kind, std::string_view peer_id) {
  Database& db = session.db();
  const bool messages = kind == ListSnapshot::Kind::messages;
  std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&db));
  key += messages ? " messages " : " transfers ";
  key += std::to_string(db.writes(messages ? Table::messages : Table::transfers));
  key += ' ';
  key += std::to_string(db.data_version());
  key += ' ';
  key += peer_id;
  return key;
}

std::string whole(Session& session, ListSnapshot& list) {
  ListSpill spill(session.db().file().parent_path());
  while (!list.write_to(spill)) {
  }
  std::string text;
  text.reserve(spill.length());
  for (std::string piece = spill.piece(text.size()); !piece.empty();
       piece = spill.piece(text.size()))
    text += piece;
  return text;
}

// Drops the snapshot and the spill on the worker, whose thread the
// snapshot's connection belongs to.
class CloseJob final : public Job {
 public:
  CloseJob(std::shared_ptr<ListSnapshot> snapshot, std::shared_ptr<ListSpill> spill)
      : snapshot_(std::move(snapshot)), spill_(std::move(spill)) {}
  void run(Session&) noexcept override { close(); }
  // The worker is busy past the pool wait. A job of this list running there
  // holds it, and the worker closes it after that job; otherwise it closes
  // here, on the time-keeper: either way off the runtime's threads.
  void expire() noexcept override { close(); }

 private:
  void close() noexcept {
    snapshot_.reset();
    spill_.reset();
  }
  std::shared_ptr<ListSnapshot> snapshot_;
  std::shared_ptr<ListSpill> spill_;
};

// The jobs on a list. Plain functions that hand their arguments to the
// lambda: a lambda made inside a coroutine is miscompiled by g++ 12.

// The list, under `place`: the same list's text when it has been written at
// this state, and then the place goes at once; else a snapshot of its own,
// which holds the place.
//
// The job's handle on the store leaves with the list it makes. A job is
// destroyed on the worker after its outcome went to the caller, who may have
// let go of every other handle by then: a handle left in the job would be
// the last, and the worker would join itself.
awaitable<std::unique_ptr<JsonList>> start_list(Store store, ListSnapshot::Kind kind,
                                                std::string peer_id, std::shared_ptr<void> place) {
  return run_async(store, [store, kind, peer_id = std::move(peer_id),
                           place = std::move(place)](Session& s) mutable {
    Store own = std::move(store);
    if (auto text = written_text(list_key(s, kind, peer_id))) {
      place.reset();
      return std::make_unique<JsonList>(std::move(own), std::move(text));
    }
    auto snapshot = std::make_shared<ListSnapshot>(s, kind, std::move(peer_id));
    snapshot->hold(std::move(place));
    return std::make_unique<JsonList>(std::move(own), std::move(snapshot));
  });
}
awaitable<bool> write_rows(Store store, std::shared_ptr<ListSnapshot> snapshot,
                           std::shared_ptr<ListSpill> spill) {
  return run_async(std::move(store),
                   [snapshot = std::move(snapshot), spill = std::move(spill)](Session&) {
                     const bool whole = snapshot->write_to(*spill);
                     if (whole) keep_written(snapshot->key(), spill);
                     return whole;
                   });
}
awaitable<std::string> piece_at(Store store, std::shared_ptr<ListSpill> spill, std::uint64_t at) {
  return run_async(std::move(store),
                   [spill = std::move(spill), at](Session&) { return spill->piece(at); });
}

// Takes a place in the cap and opens the list under it, then writes it, a
// job per kCheckBytes so other store work goes between them.
awaitable<std::unique_ptr<JsonList>> open_list(Store store, ListSnapshot::Kind kind,
                                               std::string peer_id, ListAsker asker) {
  abandon_if_gone(asker.gone);
  std::shared_ptr<void> place = co_await take_list_place(asker);
  // Held by the list alone, which closes it on the worker whatever happens.
  auto list = co_await start_list(store, kind, std::move(peer_id), std::move(place));
  while (!co_await list->check()) abandon_if_gone(asker.gone);
  co_return list;
}

}  // namespace

std::size_t open_list_snapshots() {
  return open_count().load();
}

std::size_t lists_waiting(bool proved) {
  Places& p = places();
  std::lock_guard lock(p.mutex);
  return proved ? p.proved.size() : p.unproved.size();
}

awaitable<std::shared_ptr<void>> take_list_place(ListAsker asker) {
  Places& p = places();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(p.mutex);
    const bool ahead = !p.proved.empty() || (!asker.proved && !p.unproved.empty());
    if (!ahead && p.taken < kListSnapshots) co_return place_taken(p);
    ticket = p.next++;
    (asker.proved ? p.proved : p.unproved).push_back(ticket);
  }
  auto place = co_await runtime::with_timeout(asker.wait, wait_in_line(ticket, asker.gone));
  if (!place) throw tavorin::Error(kPoolTimeout);
  co_return std::move(*place);
}

JsonList::JsonList(Store store, std::shared_ptr<ListSnapshot> snapshot)
    : store_(std::move(store)),
      snapshot_(std::move(snapshot)),
      spill_(std::make_shared<ListSpill>(store_.spool().parent_path())) {}

JsonList::JsonList(Store store, std::shared_ptr<ListSpill> text)
    : store_(std::move(store)), spill_(std::move(text)) {}

JsonList::~JsonList() {
  if (snapshot_ || spill_)
    store_.submit(std::make_unique<CloseJob>(std::move(snapshot_), std::move(spill_)));
}

awaitable<bool> JsonList::check() {
  if (!snapshot_) co_return true;
  co_return co_await write_rows(store_, snapshot_, spill_);
}

awaitable<std::optional<std::string>> JsonList::next() {
  std::string piece = co_await piece_at(store_, spill_, read_);
  if (piece.empty()) co_return std::nullopt;
  read_ += piece.size();
  co_return piece;
}

namespace {

// The rows of one peer that `sql` selects (its one parameter is the peer).
template <typename T>
std::vector<T> peer_records(Session& session, const char* sql, std::string_view peer_id) {
  auto st = session.db().prepare(sql);
  st.bind(1, peer_id);
  return read_records<T>(std::move(st));
}

}  // namespace

std::vector<Message> open_messages(Session& session, std::string_view peer_id) {
  return peer_records<Message>(
      session,
      "SELECT value FROM messages INDEXED BY messages_open WHERE peer=? AND " TAVORIN_OPEN_MESSAGE
      " ORDER BY rowid",
      peer_id);
}

std::vector<Transfer> open_transfers_of(Session& session, std::string_view peer_id) {
  return peer_records<Transfer>(session,
                                "SELECT value FROM transfers INDEXED BY transfers_open WHERE "
                                "peer=? AND " TAVORIN_OPEN_TRANSFER " ORDER BY rowid",
                                peer_id);
}

std::vector<Transfer> flushed_transfers(Session& session, std::string_view peer_id) {
  return peer_records<Transfer>(
      session,
      "SELECT value FROM transfers INDEXED BY transfers_flushed WHERE peer=? "
      "AND " TAVORIN_FLUSHED_TRANSFER " ORDER BY rowid",
      peer_id);
}

std::string messages_json(Session& session, std::string_view peer_id) {
  return whole(session, *ListSnapshot::messages(session, std::string(peer_id)));
}

std::string transfers_json(Session& session) {
  return whole(session, *ListSnapshot::transfers(session));
}

// --- Lists from a snapshot ---

std::shared_ptr<ListSnapshot> ListSnapshot::messages(Session& session, std::string peer_id) {
  return std::make_shared<ListSnapshot>(session, Kind::messages, std::move(peer_id));
}

std::shared_ptr<ListSnapshot> ListSnapshot::transfers(Session& session) {
  return std::make_shared<ListSnapshot>(session, Kind::transfers, std::string());
}

ListSnapshot::ListSnapshot(Session& session, Kind kind, std::string peer_id)
    : key_(list_key(session, kind, peer_id)),
      db_(Database::open_reader(session.db().file(), session.db().waits())),
      kind_(kind),
      peer_id_(std::move(peer_id)) {
  // One read transaction for the whole list. Its snapshot is taken by the
  // first read, here in the job that read the key: no write of the worker's
  // can come between them.
  db_->execute("BEGIN");
  rows_.emplace(select());
  row_ = rows_->step();
  ++open_count();
}

ListSnapshot::~ListSnapshot() {
  close();
}

void ListSnapshot::close() {
  if (!db_) return;
  rows_.reset();
  db_.reset();  // rolls the read transaction back
  held_.reset();
  --open_count();
}

Statement ListSnapshot::select() {
  if (kind_ == Kind::transfers) return db_->prepare("SELECT value FROM transfers ORDER BY rowid");
  auto st = db_->prepare("SELECT value FROM messages WHERE peer=? ORDER BY rowid");
  st.bind(1, peer_id_);
  return st;
}

std::string ListSnapshot::written(std::string_view stored) const {
  if (kind_ == Kind::transfers) return protocol::to_json(protocol::from_json<Transfer>(stored));
  return protocol::to_json(protocol::from_json<Message>(stored));
}

bool ListSnapshot::write_to(ListSpill& spill) {
  if (!db_) return true;
  if (first_) spill.write("[");
  std::size_t read = 0;
  while (read < kCheckBytes) {
    if (!row_) {
      spill.write("]");
      spill.finish();
      close();
      return true;
    }
    const std::string_view stored = rows_->text(0);
    if (!first_) spill.write(",");
    first_ = false;
    spill.write(written(stored));
    read += stored.size() + 1;
    row_ = rows_->step();
  }
  return false;
}

// Plain functions that hand their arguments to the lambda: a lambda capturing
// a coroutine's own parameters is miscompiled by g++ 12.

awaitable<std::vector<Message>> open_messages(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return open_messages(s, peer_id); });
}
awaitable<std::vector<Transfer>> flushed_transfers(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return flushed_transfers(s, peer_id); });
}
awaitable<std::vector<Transfer>> open_transfers_of(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return open_transfers_of(s, peer_id); });
}
awaitable<std::unique_ptr<JsonList>> messages_list(Store store, std::string peer_id,
                                                   ListAsker asker) {
  return open_list(std::move(store), ListSnapshot::Kind::messages, std::move(peer_id),
                   std::move(asker));
}
awaitable<std::unique_ptr<JsonList>> transfers_list(Store store, ListAsker asker) {
  return open_list(std::move(store), ListSnapshot::Kind::transfers, {}, std::move(asker));
}

}  // namespace store
