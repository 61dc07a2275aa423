// The store against plain sqlite3 calls doing the same statements on a
// connection with the same settings, in the same run: 100,000 message inserts
// one call at a time (through the coroutine face), and listing one peer's
// messages from a table of 100,000 rows over 10 peers.
//
// BM_ReserveUploadSteps/N: the reservation steps of a 256 MiB upload, one per
// MiB, with N transfer rows stored, all but 100 of them received files
// published in the download folder: 9,990 rows leave room for the upload's
// own reservation under the limit of 10,000. The ratio is /9990 over /100.
//
//   store_bench --benchmark_filter=ReserveUploadSteps --benchmark_repetitions=5
//
// BM_InsertAtTheLimit/N: one message inserted at a time into a history of N,
// the ratio /100000 over /100 (at 100,000 each insertion also deletes one).
//
// BM_RecoverMessages/N: start-up recovery of a history of N messages with one
// peer, 5 of them left "sending". BM_MessagesAnswer_Text/N: the text of the
// peer's message list as the API answers it (_Records: listed as records
// first, as it was made before), `peak_rss_mib` the growth of the process's
// peak RSS while one is made. Ratios are /100000 over /100.
//
// The folder is TAVORIN_BENCH_DIR when set (e.g. /dev/shm, to see the layer
// without the disk's syncs), else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "protocol/ids.hpp"
#include "protocol/records.hpp"
#include "store/async.hpp"
#include "store/database.hpp"
#include "store/history.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr int kPeers = 10;

std::filesystem::path fresh_dir() {
  const char* base = std::getenv("TAVORIN_BENCH_DIR");
  std::string pattern =
      ((base != nullptr ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
       "tavorin-store-bench-XXXXXX")
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

protocol::Message nth_message(int i) {
  // Appending (not operator+) keeps g++ 12's -O3 restrict warning quiet.
  protocol::Message m;
  m.id = "m";
  m.id += std::to_string(i);
  m.peer_id.assign(64, static_cast<char>('a' + i % kPeers));
  m.direction = protocol::Direction::outgoing;
  m.body = "message number ";
  m.body += std::to_string(i);
  m.created_at = 1'700'000'000'000 + i;
  m.status = protocol::MessageStatus::pending;
  return m;
}

// --- Plain sqlite3 ---

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* by_peer = nullptr;

  explicit Plain(const std::filesystem::path& path) {
    check(db, sqlite3_open(path.c_str(), &db));
    sqlite3_busy_timeout(db, 10'000);
    check(db, sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
                           "PRAGMA foreign_keys=ON;",
                           nullptr, nullptr, nullptr));
    check(db, sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, peer TEXT "
                           "NOT NULL, value TEXT NOT NULL);"
                           "CREATE INDEX IF NOT EXISTS messages_peer ON messages(peer);",
                           nullptr, nullptr, nullptr));
    prepare("BEGIN", &begin);
    prepare("SELECT value FROM messages WHERE id=?", &find);
    prepare("SELECT COUNT(*) FROM messages", &count);
    prepare("INSERT INTO messages VALUES (?,?,?)", &insert);
    prepare("COMMIT", &commit);
    prepare("SELECT value FROM messages WHERE peer=? ORDER BY rowid", &by_peer);
  }
  ~Plain() {
    for (auto* st : {begin, find, count, insert, commit, by_peer}) sqlite3_finalize(st);
    sqlite3_close(db);
  }
  void prepare(const char* sql, sqlite3_stmt** st) {
    check(db, sqlite3_prepare_v2(db, sql, -1, st, nullptr));
  }
  void step_reset(sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    check(db, rc);
    sqlite3_reset(st);
  }
  // The same statements as the store's insertion, in one transaction.
  void insert_message(const protocol::Message& m) {
    step_reset(begin);
    sqlite3_bind_text(find, 1, m.id.data(), static_cast<int>(m.id.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(find) == SQLITE_ROW;
    sqlite3_reset(find);
    if (found) throw std::runtime_error("repeat");
    check(db, sqlite3_step(count));
    if (sqlite3_column_int64(count, 0) >= kMessages) throw std::runtime_error("full");
    sqlite3_reset(count);
    const std::string json = protocol::to_json(m);
    sqlite3_bind_text(insert, 1, m.id.data(), static_cast<int>(m.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, m.peer_id.data(), static_cast<int>(m.peer_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    step_reset(insert);
    step_reset(commit);
  }
  std::vector<protocol::Message> messages(const std::string& peer) {
    std::vector<protocol::Message> out;
    sqlite3_bind_text(by_peer, 1, peer.data(), static_cast<int>(peer.size()), SQLITE_STATIC);
    while (sqlite3_step(by_peer) == SQLITE_ROW) {
      out.push_back(protocol::from_json<protocol::Message>(
          {reinterpret_cast<const char*>(sqlite3_column_text(by_peer, 0)),
           static_cast<size_t>(sqlite3_column_bytes(by_peer, 0))}));
    }
    sqlite3_reset(by_peer);
    return out;
  }
};

void fill_in_one_transaction(Plain& plain) {
  check(plain.db, sqlite3_exec(plain.db, "BEGIN", nullptr, nullptr, nullptr));
  for (int i = 0; i < kMessages; ++i) {
    const auto m = nth_message(i);
    const std::string json = protocol::to_json(m);
    sqlite3_bind_text(plain.insert, 1, m.id.data(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(plain.insert, 2, m.peer_id.data(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(plain.insert, 3, json.data(), -1, SQLITE_TRANSIENT);
    plain.step_reset(plain.insert);
  }
  check(plain.db, sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr));
}

void BM_InsertMessages_Store(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    boost::asio::io_context io;
    state.ResumeTiming();
    boost::asio::co_spawn(
        io,
        [store]() -> boost::asio::awaitable<void> {
          const store::AsyncStore async(store);
          for (int i = 0; i < kMessages; ++i) co_await async.insert_message(nth_message(i));
        },
        boost::asio::detached);
    io.run();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_InsertMessages_Store)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertMessages_Sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir();
    {
      Plain plain(dir / "plain.sqlite3");
      state.ResumeTiming();
      for (int i = 0; i < kMessages; ++i) plain.insert_message(nth_message(i));
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_InsertMessages_Sqlite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One database of 100,000 messages over 10 peers, shared by both list runs
// and removed at exit.
const std::filesystem::path& list_db() {
  struct ListDb {
    std::filesystem::path dir = fresh_dir();
    std::filesystem::path path = dir / "list.sqlite3";
    ListDb() {
      Plain plain(path);
      fill_in_one_transaction(plain);
    }
    ~ListDb() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const ListDb db;
  return db.path;
}

void BM_ListPeerMessages_Store(benchmark::State& state) {
  auto store = store::Store::open(list_db());
  const store::AsyncStore async(store);
  boost::asio::io_context io;
  int peer = 0;
  size_t listed = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto list = co_await async.messages(std::string(64, static_cast<char>('a' + peer)));
          listed = list.size();
        },
        boost::asio::detached);
    io.run();
    io.restart();
    peer = (peer + 1) % kPeers;
  }
  if (listed != kMessages / kPeers) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * kMessages / kPeers);
}
BENCHMARK(BM_ListPeerMessages_Store)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPeerMessages_Sqlite(benchmark::State& state) {
  Plain plain(list_db());
  int peer = 0;
  size_t listed = 0;
  for (auto _ : state) {
    listed = plain.messages(std::string(64, static_cast<char>('a' + peer))).size();
    peer = (peer + 1) % kPeers;
  }
  if (listed != kMessages / kPeers) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * kMessages / kPeers);
}
BENCHMARK(BM_ListPeerMessages_Sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed cost of one call through the layer: an empty job's round trip
// from a coroutine to the worker and back.
void BM_EmptyJobRoundTrip_Store(benchmark::State& state) {
  const auto dir = fresh_dir();
  {
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    boost::asio::io_context io;
    for (auto _ : state) {
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            co_await store::run_async(store, [](store::Session&) {});
          },
          boost::asio::detached);
      io.run();
      io.restart();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmptyJobRoundTrip_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One row as the store writes it, inside the caller's transaction.
template <class Record>
void insert_row(store::Session& s, std::string_view insert, const Record& r) {
  s.db().prepare(insert).bind(1, r.id).bind(2, r.peer_id).bind(3, protocol::to_json(r)).run();
}

// `rows` transfers: all but 100 received, completed and published files of
// 1 KiB in the download folder; the rest sent and completed.
void fill_transfers(const store::Store& store, const std::filesystem::path& downloads, int rows) {
  std::filesystem::create_directory(downloads);
  store.put("settings", protocol::Settings{downloads.string(), 1ull << 40});
  store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    for (int i = 0; i < rows; ++i) {
      protocol::Transfer t;
      t.id = "t";
      t.id += std::to_string(i);
      t.peer_id.assign(64, 'a');
      t.direction = i < rows - 100 ? protocol::Direction::incoming : protocol::Direction::outgoing;
      t.name = "report.pdf";
      t.size = 1024;
      t.offset = t.size;
      t.sha256.assign(64, 'c');
      t.status = protocol::TransferStatus::completed;
      t.created_at = 1'700'000'000'000 + i;
      if (t.direction == protocol::Direction::incoming)
        std::ofstream(downloads / protocol::published_name(t.id, t.name)) << std::string(1024, 'x');
      insert_row(s, "INSERT INTO transfers VALUES (?,?,?)", t);
    }
    tx.commit();
  });
}

void BM_ReserveUploadSteps(benchmark::State& state) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const auto dir = fresh_dir();
  {
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    fill_transfers(store, dir / "downloads", static_cast<int>(state.range(0)));
    int upload = 0;
    for (auto _ : state) {
      const std::string id = "upload" + std::to_string(++upload);
      store.reserve_upload(id, 0);
      for (uint64_t mib = 1; mib <= 256; ++mib)
        store.reserve_upload_up_to(id, mib * kMiB, (mib + 1) * kMiB);
      store.release_upload(id);
    }
    state.SetItemsProcessed(state.iterations() * 257);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReserveUploadSteps)
    ->Arg(100)
    ->Arg(9'990)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `n` messages with one peer: all sent but the last 5, which are "sending".
void fill_history(const store::Store& store, int n) {
  store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    for (int i = 0; i < n; ++i) {
      protocol::Message m = nth_message(i);
      m.peer_id.assign(64, 'a');
      m.status = i < n - 5 ? protocol::MessageStatus::sent : protocol::MessageStatus::sending;
      insert_row(s, "INSERT INTO messages VALUES (?,?,?)", m);
    }
    tx.commit();
  });
}

void BM_RecoverMessages(benchmark::State& state) {
  const auto dir = fresh_dir();
  {
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    fill_history(store, static_cast<int>(state.range(0)));
    for (auto _ : state) store.recover_messages();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecoverMessages)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message inserted at a time into a history of N (all sent but 5): at
// 100,000 each insertion first makes room by deleting the oldest sent one.
void BM_InsertAtTheLimit(benchmark::State& state) {
  const auto dir = fresh_dir();
  {
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    fill_history(store, static_cast<int>(state.range(0)));
    int i = kMessages;
    for (auto _ : state) store.insert_message(nth_message(++i));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InsertAtTheLimit)
    ->Arg(100)
    ->Arg(100'000)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The process's peak RSS in KiB, and its reset to the current RSS.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Makes the answer with `answer(store, peer)` once per iteration.
template <class Answer>
void messages_answer(benchmark::State& state, Answer answer) {
  const auto dir = fresh_dir();
  long growth = 0;
  {
    auto store = store::Store::open(dir / "tavorin.sqlite3");
    fill_history(store, static_cast<int>(state.range(0)));
    const std::string peer(64, 'a');
    for (auto _ : state) {
      reset_peak_rss();
      const long before = peak_rss_kib();
      const std::string text = answer(store, peer);
      benchmark::DoNotOptimize(text.data());
      growth = std::max(growth, peak_rss_kib() - before);
    }
  }
  state.counters["peak_rss_mib"] = static_cast<double>(growth) / 1024.0;
  std::filesystem::remove_all(dir);
}

// The records listed, then written: how the answer was made before.
void BM_MessagesAnswer_Records(benchmark::State& state) {
  messages_answer(state, [](const store::Store& store, const std::string& peer) {
    return protocol::to_json_list(store.messages(peer));
  });
}
BENCHMARK(BM_MessagesAnswer_Records)
    ->Arg(100)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MessagesAnswer_Text(benchmark::State& state) {
  messages_answer(state, [](const store::Store& store, const std::string& peer) {
    return store.run([&](store::Session& s) { return store::messages_json(s, peer); });
  });
}
BENCHMARK(BM_MessagesAnswer_Text)
    ->Arg(100)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
