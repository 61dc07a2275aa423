#include "store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "protocol/error.hpp"

namespace store {

std::string database_error_text(int extended_code, std::string_view message) {
  std::string text = "error returned from database: (code: ";
  text += std::to_string(extended_code);
  text += ") ";
  text += message;
  return text;
}

// --- BusyWait ---

BusyWait::BusyWait(std::chrono::milliseconds normal, std::chrono::milliseconds at_stop)
    : normal_(normal),
      at_stop_(at_stop),
      stop_end_(Clock::time_point::max().time_since_epoch().count()) {}

void BusyWait::stop() {
  const Clock::rep end = (Clock::now() + at_stop_).time_since_epoch().count();
  Clock::rep current = stop_end_.load();
  while (end < current && !stop_end_.compare_exchange_weak(current, end)) {
  }
}

BusyWait::Clock::time_point BusyWait::end(Clock::time_point since) const {
  const Clock::time_point at_stop{Clock::duration(stop_end_.load())};
  return std::min(since + normal_, at_stop);
}

// --- Statement ---

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *borrowed_ = false;
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    db_->fail();
  }
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_->fail();
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_->fail();
  db_->settled();
  return false;
}

void Statement::run() {
  while (step()) {
  }
}

std::string_view Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// --- Database ---

namespace {

// SQLite's own files are opened close-on-exec by its Unix layer.
std::unique_ptr<Database> open_with(const std::filesystem::path& path, int flags,
                                    std::unique_ptr<Database> (*wrap)(sqlite3*)) {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (handle == nullptr) throw tavorin::Error(database_error_text(rc, sqlite3_errstr(rc)));
  std::unique_ptr<Database> db = wrap(handle);
  sqlite3_extended_result_codes(handle, 1);
  if (rc != SQLITE_OK) db->fail();
  return db;
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::filesystem::path& path,
                                         std::shared_ptr<BusyWait> waits) {
  // The worker thread is the only user of the connection, so SQLite's own
  // mutexes would only cost time.
  auto db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      [](sqlite3* h) { return std::unique_ptr<Database>(new Database(h)); });
  db->wait_for_locks(std::move(waits));
  // A log that grew while a reader held the checkpoint back is cut to
  // kJournalSizeLimit at its next restart, instead of keeping its largest size.
  const std::string settings =
      "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;"
      "PRAGMA journal_size_limit=" +
      std::to_string(kJournalSizeLimit) + ";";
  db->execute(settings.c_str());
  sqlite3_update_hook(
      db->handle_,
      [](void* self, int operation, const char*, const char* table, sqlite3_int64 rowid) {
        auto* db = static_cast<Database*>(self);
        db->count_row(operation, table);
        db->count_write(table);
        db->uncommitted_ = true;
        if (db->observer_) db->observer_(table, rowid);
      },
      db.get());
  sqlite3_rollback_hook(
      db->handle_,
      [](void* self) {
        auto* db = static_cast<Database*>(self);
        db->counted_ = 0;
        db->uncommitted_ = false;
      },
      db.get());
  // A DELETE without WHERE would empty the table in one step that the update
  // hook never hears of; answered with SQLITE_IGNORE, SQLite deletes row by
  // row. DROP TABLE asks for the same DELETE right after its own action, and
  // must not be turned into nothing.
  if (sqlite3_set_authorizer(
          db->handle_,
          [](void* self, int action, const char* first, const char*, const char*,
             const char*) -> int {
            auto& db = *static_cast<Database*>(self);
            auto& dropping = db.dropping_;
            const std::string_view table = first != nullptr ? first : "";
            if (action == SQLITE_DROP_TABLE || action == SQLITE_DROP_TEMP_TABLE) {
              db.counted_ = 0;
              try {
                dropping = table;
              } catch (...) {
                return SQLITE_DENY;
              }
              return SQLITE_OK;
            }
            const bool drop = action == SQLITE_DELETE && dropping == table;
            dropping.clear();
            if (action != SQLITE_DELETE || drop || table.starts_with("sqlite_")) return SQLITE_OK;
            return SQLITE_IGNORE;
          },
          db.get()) != SQLITE_OK) {
    db->fail();
  }
  return db;
}

std::unique_ptr<Database> Database::open_reader(const std::filesystem::path& path,
                                                std::shared_ptr<BusyWait> waits) {
  // One thread at a time uses it, as the worker's own connection.
  auto db = open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      [](sqlite3* h) { return std::unique_ptr<Database>(new Database(h)); });
  db->wait_for_locks(std::move(waits));
  return db;
}

void Database::wait_for_locks(std::shared_ptr<BusyWait> waits) {
  waits_ = waits ? std::move(waits) : std::make_shared<BusyWait>();
  const auto on_busy = [](void* self, int count) -> int {
    return static_cast<Database*>(self)->keep_waiting(count) ? 1 : 0;
  };
  if (sqlite3_busy_handler(handle_, on_busy, this) != SQLITE_OK) fail();
}

bool Database::keep_waiting(int count) {
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) busy_since_ = now;
  const auto end = waits_->end(busy_since_);
  if (now >= end) return false;
  // The lock is tried again soon at first, then every tenth of a second: a
  // stop that began meanwhile is seen within one pause.
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto last = static_cast<int>(std::size(kPauses)) - 1;
  const std::chrono::milliseconds pause(kPauses[std::min(count, last)]);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, end - now));
  return true;
}

std::filesystem::path Database::file() const {
  const char* name = sqlite3_db_filename(handle_, "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

Database::~Database() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(handle_);
}

void Database::execute(const char* script) {
  // A script may change anything, the tables themselves included.
  counted_ = 0;
  char* message = nullptr;
  if (sqlite3_exec(handle_, script, nullptr, nullptr, &message) != SQLITE_OK) {
    sqlite3_free(message);
    fail();
  }
  settled();
}

Statement Database::prepare(std::string_view sql) {
  auto [it, inserted] = cache_.try_emplace(std::string(sql));
  Cached& cached = it->second;
  if (cached.stmt == nullptr) {
    const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &cached.stmt, nullptr);
    if (rc != SQLITE_OK) {
      cache_.erase(it);
      fail();
    }
  }
  // Two borrowers of one statement would reset each other's rows.
  if (cached.borrowed) throw std::logic_error("statement borrowed twice: " + std::string(sql));
  cached.borrowed = true;
  return Statement(*this, cached.stmt, cached.borrowed);
}

void Database::observe_rows(RowObserver observer) {
  observer_ = std::move(observer);
}

namespace {

constexpr std::string_view kCountedTables[] = {"messages", "transfers", "uploads",
                                               "removed_transfers"};
constexpr std::string_view kCountSql[] = {
    "SELECT COUNT(*) FROM messages",
    "SELECT COUNT(*) FROM transfers",
    "SELECT COUNT(*) FROM uploads",
    "SELECT COUNT(*) FROM removed_transfers",
};

}  // namespace

int64_t Database::data_version() {
  auto st = prepare("PRAGMA data_version");
  st.step();
  return st.int64(0);
}

void Database::count_row(int operation, std::string_view table) {
  if (counted_ == 0 || operation == SQLITE_UPDATE) return;
  for (size_t i = 0; i < std::size(kCountedTables); ++i) {
    if (table != kCountedTables[i]) continue;
    if ((counted_ & (1u << i)) != 0) counts_[i] += operation == SQLITE_INSERT ? 1 : -1;
    return;
  }
}

int64_t Database::rows(Counted table) {
  const auto i = static_cast<size_t>(table);
  const unsigned bit = 1u << i;
  const int64_t version = data_version();
  if (version != version_) counted_ = 0;
  if ((counted_ & bit) == 0) {
    auto st = prepare(kCountSql[i]);
    st.step();
    counts_[i] = st.int64(0);
    version_ = version;
    counted_ |= bit;
  }
  return counts_[i];
}

void Database::count_write(std::string_view table) {
  if (table == "messages") {
    message_writes_.fetch_add(1);
  } else if (table == "transfers") {
    transfer_writes_.fetch_add(1);
  } else if (table == "trust") {
    trust_writes_.fetch_add(1);
  }
}

uint64_t Database::writes(Table table) const {
  switch (table) {
    case Table::messages:
      return message_writes_.load();
    case Table::transfers:
      return transfer_writes_.load();
    case Table::trust:
      break;
  }
  return trust_writes_.load();
}

bool Database::in_transaction() const {
  return sqlite3_get_autocommit(handle_) == 0;
}

void Database::observe_saves(SaveObserver observer) {
  saves_ = std::move(observer);
}

namespace {

// A failure that the statement brought on itself: its data, its SQL, its use
// of the interface. Any other (a full disk, a lock held past the wait, an I/O
// error, a damaged or read-only file) would refuse any write just the same.
bool statement_fault(int extended_code) {
  switch (extended_code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_ERROR:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

}  // namespace

void Database::settled() const {
  if (!uncommitted_ || sqlite3_get_autocommit(handle_) == 0) return;
  uncommitted_ = false;
  if (!refused_) return;
  refused_ = false;
  if (!saves_.back) return;
  try {
    saves_.back();
  } catch (...) {
    // Saying it is all the observer does; the commit stands either way.
  }
}

void Database::fail() const {
  counted_ = 0;
  const int code = sqlite3_extended_errcode(handle_);
  tavorin::Error error(database_error_text(code, sqlite3_errmsg(handle_)));
  // A failed statement outside a transaction took back whatever it wrote.
  if (sqlite3_get_autocommit(handle_) != 0) uncommitted_ = false;
  if (!statement_fault(code)) {
    refused_ = true;
    if (saves_.refused) {
      try {
        saves_.refused(error);
      } catch (...) {
        // The statement's own error is the one that counts.
      }
    }
  }
  throw error;
}

// --- Transaction ---

Transaction::Transaction(Database& db) : db_(db) {
  db_.prepare("BEGIN").run();
}

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::commit() {
  try {
    db_.prepare("COMMIT").run();
  } catch (...) {
    rollback();
    throw;
  }
  open_ = false;
}

void Transaction::rollback() noexcept {
  open_ = false;
  // SQLite may already have rolled back by itself (e.g. after an I/O error);
  // a second ROLLBACK would only report that no transaction is active.
  if (!db_.in_transaction()) return;
  try {
    db_.prepare("ROLLBACK").run();
  } catch (...) {
    // Nothing more can be done here; the caller's error is the one that counts.
  }
}

}  // namespace store
