#include "store/history.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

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

// The open snapshots of the process, and the wake-up of lists waiting for one.
struct Places {
  std::mutex mutex;
  std::size_t taken = 0;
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

// A place among the kListSnapshots, given back when the last holder lets go.
std::shared_ptr<void> try_take_place() {
  Places& p = places();
  std::lock_guard lock(p.mutex);
  if (p.taken >= kListSnapshots) return nullptr;
  ++p.taken;
  return std::shared_ptr<void>(&p, [](void* held) {
    Places& p = *static_cast<Places*>(held);
    {
      std::lock_guard lock(p.mutex);
      --p.taken;
    }
    p.freed.notify_all();
  });
}

awaitable<std::shared_ptr<void>> wait_for_place() {
  for (;;) {
    const auto ticket = places().freed.listen();
    if (auto place = try_take_place()) co_return place;
    co_await places().freed.wait(ticket);
  }
}

awaitable<std::shared_ptr<void>> take_place(std::chrono::milliseconds wait) {
  if (auto place = try_take_place()) co_return place;
  auto place = co_await runtime::with_timeout(wait, wait_for_place());
  if (!place) throw tavorin::Error(kPoolTimeout);
  co_return std::move(*place);
}

std::string whole(ListSnapshot& list) {
  while (!list.check()) {
  }
  std::string text;
  text.reserve(list.length());
  for (std::string piece = list.piece(); !piece.empty(); piece = list.piece()) text += piece;
  return text;
}

// Drops the snapshot on the worker, whose thread its connection belongs to.
class CloseJob final : public Job {
 public:
  explicit CloseJob(std::shared_ptr<ListSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}
  void run(Session&) noexcept override { snapshot_.reset(); }
  // The worker is busy past the pool wait. A job of this snapshot running
  // there holds it, and the worker closes it after that job; otherwise it
  // closes here, on the time-keeper: either way off the runtime's threads.
  void expire() noexcept override { snapshot_.reset(); }

 private:
  std::shared_ptr<ListSnapshot> snapshot_;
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
awaitable<bool> check_rows(Store store, std::shared_ptr<ListSnapshot> snapshot) {
  return run_async(std::move(store),
                   [snapshot = std::move(snapshot)](Session&) { return snapshot->check(); });
}
awaitable<std::string> next_piece(Store store, std::shared_ptr<ListSnapshot> snapshot) {
  return run_async(std::move(store),
                   [snapshot = std::move(snapshot)](Session&) { return snapshot->piece(); });
}

// Opens the list under a place in the cap and runs its first pass, a job per
// kCheckBytes so other store work goes between them.
awaitable<std::unique_ptr<JsonList>> open_list(Store store, std::chrono::milliseconds wait,
                                               Opener open) {
  std::shared_ptr<void> place = co_await take_place(wait);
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

JsonList::~JsonList() {
  if (snapshot_) store_.submit(std::make_unique<CloseJob>(std::move(snapshot_)));
}

awaitable<bool> JsonList::check() {
  return check_rows(store_, snapshot_);
}

awaitable<std::optional<std::string>> JsonList::next() {
  std::string piece = co_await next_piece(store_, snapshot_);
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
  return whole(*ListSnapshot::messages(session, std::string(peer_id)));
}

std::string transfers_json(Session& session) {
  return whole(*ListSnapshot::transfers(session));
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
  // One read transaction for both passes: its snapshot is taken at the first
  // read and kept until the connection closes.
  db_->execute("BEGIN");
  rows_.emplace(select());
  ++open_count();
}

ListSnapshot::~ListSnapshot() {
  rows_.reset();
  db_.reset();  // rolls the read transaction back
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

bool ListSnapshot::check() {
  if (checked_) return true;
  std::size_t read = 0;
  while (read < kCheckBytes) {
    if (!rows_->step()) {
      checked_ = true;
      // The text from the start of the same snapshot.
      rows_.reset();
      rows_.emplace(select());
      return true;
    }
    const std::string_view stored = rows_->text(0);
    const std::string text = written(stored);
    if (!rewritten_.empty()) length_ += 1;  // the comma before it
    length_ += text.size();
    rewritten_.push_back(text != stored);
    read += stored.size() + 1;
  }
  return false;
}

std::string ListSnapshot::piece() {
  if (!checked_) throw std::logic_error("list piece before its check");
  std::string out;
  if (done_) return out;
  if (!started_) {
    started_ = true;
    out += '[';
  }
  while (out.size() < kPieceBytes) {
    if (row_ == rewritten_.size() || !rows_->step()) {
      out += ']';
      done_ = true;
      rows_.reset();
      break;
    }
    if (row_ > 0) out += ',';
    const std::string_view stored = rows_->text(0);
    if (rewritten_[row_])
      out += written(stored);
    else
      out += stored;
    ++row_;
  }
  return out;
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
