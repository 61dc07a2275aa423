#pragma once
// The one SQLite connection of the store, seen from the database worker thread:
// prepared statements with positional parameters, and the transaction guard.
// Nothing here is thread-safe; only the worker that owns the connection uses it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class Database;

inline constexpr std::int64_t kJournalSizeLimit = 4 * 1024 * 1024;

// How long the connections of one store wait for a lock that another
// connection holds (a backup tool, another program's open transaction):
// `normal` until a stop begins, and from then on no longer than `at_stop`
// after it, so that the stop ends in time. A statement that gives up fails as
// at the end of its normal wait; what it was to save was never acknowledged.
class BusyWait {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kNormal{10'000};
  static constexpr std::chrono::milliseconds kAtStop{1'000};

  explicit BusyWait(std::chrono::milliseconds normal = kNormal,
                    std::chrono::milliseconds at_stop = kAtStop);
  // A stop began. Safe on any thread; a later call keeps the earlier end.
  void stop();
  // When a wait that began at `since` gives up.
  Clock::time_point end(Clock::time_point since) const;

 private:
  const std::chrono::milliseconds normal_;
  const std::chrono::milliseconds at_stop_;
  // The end of every wait once a stop began; the clock's maximum before.
  std::atomic<Clock::rep> stop_end_;
};

// The tables whose writes are counted (see Database::writes).
enum class Table { messages, transfers, trust };

// A prepared statement borrowed from the connection's cache. Parameters are
// numbered from 1; bound text is not copied and must outlive the last step().
// Resetting on destruction makes the statement reusable and releases its read
// snapshot, so a finished borrower never holds a lock.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), borrowed_(other.borrowed_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);

  // Advances to the next row: true when there is one, false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  // Columns of the current row, numbered from 0. The text stays valid until
  // the next step().
  std::string_view text(int column) const;
  int64_t int64(int column) const;
  bool is_null(int column) const;

 private:
  friend class Database;
  Statement(Database& db, sqlite3_stmt* stmt, bool& borrowed)
      : db_(&db), stmt_(stmt), borrowed_(&borrowed) {}
  Database* db_;
  sqlite3_stmt* stmt_;
  bool* borrowed_;
};

class Database {
 public:
  // Opens (creating when missing) the database file with the connection
  // settings the agent relies on: WAL, synchronous FULL, foreign keys and
  // `waits` for locks held by others (BusyWait's defaults when null), with
  // extended result codes. The log is cut back to kJournalSizeLimit bytes
  // whenever a checkpoint lets it start again.
  static std::unique_ptr<Database> open(const std::filesystem::path& path,
                                        std::shared_ptr<BusyWait> waits = nullptr);
  // Opens an existing database file read-only, for reads that keep a snapshot
  // of their own beside the worker's connection: the same waits (pass the
  // writer's waits()) and extended codes; the journal settings are the file's,
  // as its writer set them.
  static std::unique_ptr<Database> open_reader(const std::filesystem::path& path,
                                               std::shared_ptr<BusyWait> waits = nullptr);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a script of one or more statements in a single execution.
  void execute(const char* script);

  // Borrows the cached prepared statement for `sql`. `sql` is expected to be a
  // string literal: the cache is keyed by its text, so free-form SQL built at
  // run time would grow it without bound.
  Statement prepare(std::string_view sql);

  // The file the connection has open.
  std::filesystem::path file() const;
  // How long its statements wait for locks held by others.
  const std::shared_ptr<BusyWait>& waits() const { return waits_; }

  // True between BEGIN and the end of the transaction.
  bool in_transaction() const;

  // Calls `observer(table, rowid)` for each row this connection inserts,
  // updates or deletes, when the statement writes it (a later rollback is not
  // reported). A DELETE without WHERE reports its rows one by one too: the
  // connection turns off SQLite's truncation, which would empty the table
  // unreported. The observer must not throw: SQLite calls it. One observer at
  // a time; an empty one stops the calls. `row_observer` gives the one set,
  // so its owner can find its own state again.
  using RowObserver = std::function<void(std::string_view table, int64_t rowid)>;
  void observe_rows(RowObserver observer);
  RowObserver& row_observer() { return observer_; }

  // The tables whose rows the connection counts for the history limits
  // (`removed`: removed_transfers, see room.hpp).
  enum class Counted { messages, transfers, uploads, removed };
  // The number of rows of `table`, what "SELECT COUNT(*)" would answer, at the
  // cost of one small read instead of a walk of the whole table. The count is
  // taken once, then kept up to date from this connection's own row writes.
  // It is dropped, and taken again at the next call, whenever it could be
  // wrong: after a rollback (of a transaction, or of a failed statement within
  // one), after any failed statement or script, and when another connection
  // has committed to the file since. The store never writes with REPLACE,
  // whose deletions SQLite does not report.
  int64_t rows(Counted table);

  // SQLite's data version: it moves whenever another connection has committed
  // to the file since this one last looked, never for this one's own writes.
  int64_t data_version();

  // Rows this connection has written to `table` since it opened, counted as
  // each statement writes them, whether or not a later rollback undoes them
  // (a DELETE without WHERE counts too: it deletes row by row, see open).
  // The one exception to the rule above: any thread may read it. Read inside
  // a job, it tells exactly which writes that job's reads have seen.
  uint64_t writes(Table table) const;

  // Whether writes reach the disk. `refused` is called with the error of every
  // statement that fails for a cause outside the statement itself: a full
  // disk, a lock another program held past the wait, an I/O error, a damaged
  // or read-only file (not a broken constraint, nor a fault in the SQL);
  // `back` once, at the first commit of written rows after such a failure.
  // Both run on the worker thread inside the failing or committing job, before
  // it returns; they must not call the store, and what they throw is dropped.
  struct SaveObserver {
    std::function<void(const tavorin::Error& error)> refused;
    std::function<void()> back;
  };
  void observe_saves(SaveObserver observer);

  // The error for the connection's last failure, with SQLite's extended code.
  // Drops the kept row counts: the failed statement may have written rows that
  // its end took back.
  [[noreturn]] void fail() const;

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  friend class Statement;
  // Installs `waits` (the defaults when null) as the connection's busy handler.
  void wait_for_locks(std::shared_ptr<BusyWait> waits);
  // The busy handler: whether to try the lock again after a pause; `count`
  // is 0 at the first call of each wait.
  bool keep_waiting(int count);
  void count_row(int operation, std::string_view table);
  void count_write(std::string_view table);
  // After a statement succeeded: rows written and no transaction left open
  // means they were committed.
  void settled() const;
  sqlite3* handle_;
  std::atomic<uint64_t> message_writes_{0};
  std::atomic<uint64_t> transfer_writes_{0};
  std::atomic<uint64_t> trust_writes_{0};
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool borrowed = false;
  };
  std::unordered_map<std::string, Cached> cache_;
  RowObserver observer_;
  // The kept counts by Counted, each valid while its bit of `counted_` is
  // set; `version_` is the file's data version when they were taken.
  int64_t counts_[4] = {};
  mutable unsigned counted_ = 0;
  int64_t version_ = 0;
  // The table a DROP TABLE being prepared names (see the authorizer).
  std::string dropping_;
  std::shared_ptr<BusyWait> waits_;
  std::chrono::steady_clock::time_point busy_since_;
  SaveObserver saves_;
  // Rows written since the last commit or rollback, and whether a write was
  // refused since the last commit.
  mutable bool uncommitted_ = false;
  mutable bool refused_ = false;
};

// A deferred transaction: "BEGIN" on construction, "COMMIT" by commit(), and
// "ROLLBACK" when the guard ends without a successful commit, whether by an
// exception, an early return or a failed COMMIT (which can leave SQLite's
// transaction open, e.g. when the database is busy).
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  Database& db() const { return db_; }

 private:
  void rollback() noexcept;
  Database& db_;
  bool open_ = true;
};

// "error returned from database: (code: N) <message>".
std::string database_error_text(int extended_code, std::string_view message);

}  // namespace store
