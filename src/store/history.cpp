#include "store/history.hpp"

#include "store/async.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"

namespace store {

using boost::asio::awaitable;
using protocol::Message;
using protocol::Transfer;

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

// Plain functions that hand their arguments to the lambda: a lambda capturing
// a coroutine's own parameters is miscompiled by g++ 12.

awaitable<std::vector<Message>> open_messages(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return open_messages(s, peer_id); });
}
awaitable<std::vector<Transfer>> flushed_transfers(Store store, std::string peer_id) {
  return run_async(std::move(store), [=](Session& s) { return flushed_transfers(s, peer_id); });
}
}  // namespace store
