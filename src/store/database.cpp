#include "store/database.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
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
  if (sqlite3_busy_timeout(handle, 10'000) != SQLITE_OK) db->fail();
  return db;
}

}  // namespace

std::unique_ptr<Database> Database::open(const std::filesystem::path& path) {
  // The worker thread is the only user of the connection, so SQLite's own
  // mutexes would only cost time.
  auto db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      [](sqlite3* h) { return std::unique_ptr<Database>(new Database(h)); });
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

std::unique_ptr<Database> Database::open_reader(const std::filesystem::path& path) {
  // One thread at a time uses it, as the worker's own connection.
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                   [](sqlite3* h) { return std::unique_ptr<Database>(new Database(h)); });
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

void Database::observe_space(SpaceObserver observer) {
  space_ = std::move(observer);
}

namespace {

bool out_of_space(int extended_code, int system_errno) {
  const int primary = extended_code & 0xff;
  if (primary == SQLITE_FULL) return true;
  return primary == SQLITE_IOERR && (system_errno == ENOSPC || system_errno == EDQUOT);
}

}  // namespace

void Database::settled() const {
  if (!uncommitted_ || sqlite3_get_autocommit(handle_) == 0) return;
  uncommitted_ = false;
  if (!full_) return;
  full_ = false;
  if (!space_.back) return;
  try {
    space_.back();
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
  if (out_of_space(code, sqlite3_system_errno(handle_))) {
    full_ = true;
    if (space_.full) {
      try {
        space_.full(error);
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
