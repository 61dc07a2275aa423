#include "store/history.hpp"

#include "store/async.hpp"
#include "store/database.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"

namespace store {

using boost::asio::awaitable;
using protocol::Message;
using protocol::Transfer;

namespace {

// The length of the values `st` sums, which sizes the list up front.
uint64_t stored_bytes(Statement st) {
  st.step();
  return static_cast<uint64_t>(st.int64(0));
}

}  // namespace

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
  Database& db = session.db();
  auto sum =
      db.prepare("SELECT COALESCE(SUM(length(CAST(value AS BLOB))),0) FROM messages WHERE peer=?");
  sum.bind(1, peer_id);
  const uint64_t bytes = stored_bytes(std::move(sum));
  auto st = db.prepare("SELECT value FROM messages WHERE peer=? ORDER BY rowid");
  st.bind(1, peer_id);
  return read_list_json<Message>(std::move(st), bytes);
}

std::string transfers_json(Session& session) {
  Database& db = session.db();
  const uint64_t bytes = stored_bytes(
      db.prepare("SELECT COALESCE(SUM(length(CAST(value AS BLOB))),0) FROM transfers"));
  return read_list_json<Transfer>(db.prepare("SELECT value FROM transfers ORDER BY rowid"), bytes);
}

// Plain functions that hand their arguments to the lambda: a lambda capturing
// a coroutine's own parameters is miscompiled by g++ 12.

awaitable<std::vector<Message>> open_messages(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return open_messages(s, peer_id); });
}
awaitable<std::vector<Transfer>> flushed_transfers(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return flushed_transfers(s, peer_id); });
}
awaitable<std::string> messages_json(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return messages_json(s, peer_id); });
}
awaitable<std::string> transfers_json(Store store) {
  return run_async(std::move(store), [](Session& s) { return transfers_json(s); });
}

}  // namespace store
