/*
 * Gives each store test a store opened on a file in a fresh temporary folder, builders of message
 * and transfer records with fixed defaults, and raw SQL run as a job on the store's own
 * connection. With that SQL, tests write rows the API would refuse, such as damaged values, and
 * fill tables with thousands of rows in one transaction through a recursive counting query.
 */
#pragma once
// A fresh store in a temporary folder, record builders and raw SQL access for
// the states the API cannot produce (damaged rows, tables filled in bulk).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "protocol/error.hpp"
#include "protocol/records.hpp"
#include "store/database.hpp"
#include "store/store.hpp"

namespace store_test {

using protocol::Direction;
using protocol::Message;
using protocol::MessageStatus;
using protocol::Transfer;
using protocol::TransferStatus;

inline const std::string kPeer(64, 'a');
inline const std::string kOtherPeer(64, 'b');
inline const std::string kDigest(64, 'e');
inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kGiB = 1024 * kMiB;

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so pattern holds the created folder's path
    // afterwards; a null result throws instead.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavorin-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Message message(std::string id, std::string body = "hello",
                       MessageStatus status = MessageStatus::pending,
                       Direction direction = Direction::outgoing, const std::string& peer = kPeer) {
  // Every built message shares one fixed created_at.
  return Message{std::move(id), peer, direction, std::move(body), 1'700'000'000'000, status};
}

inline Transfer transfer(std::string id, TransferStatus status = TransferStatus::offered,
                         Direction direction = Direction::incoming, uint64_t size = 10,
                         const std::string& peer = kPeer) {
  Transfer t;
  t.id = std::move(id);
  t.peer_id = peer;
  t.direction = direction;
  t.name = "report.pdf";
  t.size = size;
  t.sha256 = kDigest;
  t.status = status;
  t.created_at = 1'700'000'000'000;
  return t;
}

// The message of the error `fn` throws, or "no error".
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(store::Store::open(dir_.path() / "tavorin.sqlite3")) {}

  // Raw SQL on the store's own connection, as one job.
  void sql(const std::string& script) const {
    store_.run([&](store::Session& s) { s.db().execute(script.c_str()); });
  }
  // Only the first column of the first row is read, so the query must return a row, as a COUNT(*)
  // always does.
  int64_t count(const std::string& query) const {
    return store_.run([&](store::Session& s) {
      auto st = s.db().prepare(query);
      st.step();
      return st.int64(0);
    });
  }
  // `n` rows of `table` in one transaction: ids prefix1..prefixN, each value
  // the JSON of `record` with its id replaced.
  template <class Record>
  void fill_rows(const std::string& table, int n, const Record& record,
                 const std::string& prefix) const {
    // The record's JSON must begin with its id key, as {"id":"x" for id x. That prefix becomes the
    // @ID@ marker, which SQLite's replace() sets to prefix||i in each row. For example, n 3 with
    // prefix "a" gives ids a1, a2 and a3, all with record.peer_id as their peer.
    std::string json = protocol::to_json(record);
    const std::string key = "{\"id\":\"" + record.id + "\"";
    json.replace(0, key.size(), "{\"id\":\"@ID@\"");
    // The recursive query counts i from 1 to n, and BEGIN and COMMIT make the whole fill a single
    // transaction.
    sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(n) + ") INSERT INTO " + table + " SELECT '" + prefix + "'||i, '" +
        record.peer_id + "', replace('" + json + "','@ID@','" + prefix + "'||i) FROM n; COMMIT;");
  }
  void fill_transfers(int n, const Transfer& record, const std::string& prefix = "bulk") const {
    fill_rows("transfers", n, record, prefix);
  }
  void fill_messages(int n, const Message& record, const std::string& prefix = "bulk") const {
    fill_rows("messages", n, record, prefix);
  }
  // Empty files prefix1`extension`..prefixN`extension` in the spool.
  void spool_files(int n, const std::string& prefix, const std::string& extension) const {
    // create_directories does nothing when the spool already exists.
    std::filesystem::create_directories(store_.spool());
    for (int i = 1; i <= n; ++i) {
      std::ofstream(store_.spool() / (prefix + std::to_string(i) + extension)).put('x');
    }
  }
  void fill_uploads(int n, int64_t size = 0, const std::string& prefix = "upload") const {
    // Each uploads row gets the id prefix1 to prefixN, and all of them get the same size.
    sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
        std::to_string(n) + ") INSERT INTO uploads SELECT '" + prefix + "'||i, " +
        std::to_string(size) + " FROM n; COMMIT;");
  }

  // dir_ is declared before store_, so the folder exists before the store opens and is removed
  // only after the store is destroyed.
  TempDir dir_;
  store::Store store_;
};

}  // namespace store_test
