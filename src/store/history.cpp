#include "store/history.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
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

// The lists being written, the lists waiting for a place by arrival, and
// the wake-up of those waiting.
struct Places {
  std::mutex mutex;
  std::size_t taken = 0;
  std::deque<std::uint64_t> line;
  std::uint64_t next = 0;
  runtime::Notify freed;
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

// Waits until the list `ticket` is first in line and a place is free. Leaves
// the line however the wait ends, so the next in line may go.
awaitable<std::shared_ptr<void>> wait_in_line(std::uint64_t ticket) {
  Places& p = places();
  struct Leave {
    Places& p;
    std::uint64_t ticket;
    ~Leave() {
      {
        std::lock_guard lock(p.mutex);
        std::erase(p.line, ticket);
      }
      p.freed.notify_all();
    }
  } leave{p, ticket};
  for (;;) {
    const auto heard = p.freed.listen();
    {
      std::lock_guard lock(p.mutex);
      if (p.line.front() == ticket && p.taken < kListSnapshots) {
        p.line.pop_front();
        co_return place_taken(p);
      }
    }
    co_await p.freed.wait(heard);
  }
}

std::string whole(Session& session, ListSnapshot& list) {
  ListSpill spill(session.db().file().parent_path());
  while (!list.write_to(spill)) {
  }
  std::string text;
  text.reserve(spill.length());
  for (std::string piece = spill.piece(); !piece.empty(); piece = spill.piece()) text += piece;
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

using Opener = std::function<std::shared_ptr<ListSnapshot>(Session&)>;

// The jobs on a snapshot. Plain functions that hand their arguments to the
// lambda: a lambda made inside a coroutine is miscompiled by g++ 12.
awaitable<std::shared_ptr<ListSnapshot>> open_snapshot(Store store, Opener open,
                                                       std::shared_ptr<void> place) {
  return run_async(std::move(store),
                   [open = std::move(open), place = std::move(place)](Session& s) {
                     auto opened = open(s);
                     opened->hold(place);
                     return opened;
                   });
}
awaitable<bool> write_rows(Store store, std::shared_ptr<ListSnapshot> snapshot,
                           std::shared_ptr<ListSpill> spill) {
  return run_async(std::move(store), [snapshot = std::move(snapshot), spill = std::move(spill)](
                                         Session&) { return snapshot->write_to(*spill); });
}
awaitable<std::string> next_piece(Store store, std::shared_ptr<ListSpill> spill) {
  return run_async(std::move(store),
                   [spill = std::move(spill)](Session&) { return spill->piece(); });
}

// Opens the list under a place in the cap and writes it, a job per
// kCheckBytes so other store work goes between them.
awaitable<std::unique_ptr<JsonList>> open_list(Store store, std::chrono::milliseconds wait,
                                               Opener open) {
  std::shared_ptr<void> place = co_await take_list_place(wait);
  // Held by the list alone, which closes it on the worker whatever happens.
  auto list = std::make_unique<JsonList>(
      store, co_await open_snapshot(store, std::move(open), std::move(place)));
  while (!co_await list->check()) {
  }
  co_return list;
}

}  // namespace

std::size_t open_list_snapshots() {
  return open_count().load();
}

awaitable<std::shared_ptr<void>> take_list_place(std::chrono::milliseconds wait) {
  Places& p = places();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(p.mutex);
    if (p.line.empty() && p.taken < kListSnapshots) co_return place_taken(p);
    ticket = p.next++;
    p.line.push_back(ticket);
  }
  auto place = co_await runtime::with_timeout(wait, wait_in_line(ticket));
  if (!place) throw tavorin::Error(kPoolTimeout);
  co_return std::move(*place);
}

JsonList::JsonList(Store store, std::shared_ptr<ListSnapshot> snapshot)
    : store_(std::move(store)),
      snapshot_(std::move(snapshot)),
      spill_(std::make_shared<ListSpill>(store_.spool().parent_path())) {}

JsonList::~JsonList() {
  if (snapshot_ || spill_)
    store_.submit(std::make_unique<CloseJob>(std::move(snapshot_), std::move(spill_)));
}

awaitable<bool> JsonList::check() {
  return write_rows(store_, snapshot_, spill_);
}

awaitable<std::optional<std::string>> JsonList::next() {
  std::string piece = co_await next_piece(store_, spill_);
  if (piece.empty()) co_return std::nullopt;
  co_return piece;
}

std::vector<Message> open_messages(Session& session, std::string_view peer_id) {
  auto st = session.db().prepare(
      "SELECT value FROM messages INDEXED BY messages_open WHERE peer=? AND " TAVORIN_OPEN_MESSAGE
      " ORDER BY rowid");
  st.bind(1, peer_id);
  return read_records<Message>(std::move(st));
}

std::vector<Transfer> flushed_transfers(Session& session, std::string_view peer_id) {
  auto st = session.db().prepare(
      "SELECT value FROM transfers INDEXED BY transfers_flushed WHERE peer=? "
      "AND " TAVORIN_FLUSHED_TRANSFER " ORDER BY rowid");
  st.bind(1, peer_id);
  return read_records<Transfer>(std::move(st));
}

std::string messages_json(Session& session, std::string_view peer_id) {
  return whole(session, *ListSnapshot::messages(session, std::string(peer_id)));
}

std::string transfers_json(Session& session) {
  return whole(session, *ListSnapshot::transfers(session));
}

// --- Lists from a snapshot ---

std::shared_ptr<ListSnapshot> ListSnapshot::messages(Session& session, std::string peer_id) {
  return std::shared_ptr<ListSnapshot>(
      new ListSnapshot(session, Kind::messages, std::move(peer_id)));
}

std::shared_ptr<ListSnapshot> ListSnapshot::transfers(Session& session) {
  return std::shared_ptr<ListSnapshot>(new ListSnapshot(session, Kind::transfers, {}));
}

ListSnapshot::ListSnapshot(Session& session, Kind kind, std::string peer_id)
    : db_(Database::open_reader(session.db().file())), kind_(kind), peer_id_(std::move(peer_id)) {
  // One read transaction for the whole list: its snapshot is taken at the
  // first read and kept until the last row is written.
  db_->execute("BEGIN");
  rows_.emplace(select());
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
    if (!rows_->step()) {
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
awaitable<std::unique_ptr<JsonList>> messages_list(Store store, std::string peer_id,
                                                   std::chrono::milliseconds wait) {
  return open_list(std::move(store), wait,
                   [=](Session& s) { return ListSnapshot::messages(s, peer_id); });
}
awaitable<std::unique_ptr<JsonList>> transfers_list(Store store, std::chrono::milliseconds wait) {
  return open_list(std::move(store), wait, [](Session& s) { return ListSnapshot::transfers(s); });
}

}  // namespace store
