/*
 * Session's key-value reads and writes and its whole-table lists, each one prepared statement on
 * the connection. Lists parse every row in stored order through read_records, so one bad row fails
 * the whole list.
 */
#include "store/session.hpp"

#include "store/database.hpp"
#include "store/rows.hpp"

namespace store {

std::optional<std::string> Session::get_json(std::string_view key) {
  auto st = db_.prepare("SELECT value FROM kv WHERE key=?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  // The text is copied out while the statement is still alive; a missing key gave none above.
  return std::string(st.text(0));
}

void Session::put_json(std::string_view key, std::string_view json) {
  // An existing key keeps its row and takes the new value, so a repeated put replaces instead of
  // failing on the primary key.
  db_.prepare("INSERT INTO kv VALUES (?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
      .bind(1, key)
      .bind(2, json)
      .run();
}

template <class T>
std::vector<T> Session::list(Table table) {
  std::string_view sql;
  // Each enum value maps to fixed SQL, and rowid order is stored order.
  switch (table) {
    case Table::messages:
      sql = "SELECT value FROM messages ORDER BY rowid";
      break;
    case Table::transfers:
      sql = "SELECT value FROM transfers ORDER BY rowid";
      break;
    case Table::trust:
      sql = "SELECT value FROM trust ORDER BY rowid";
      break;
  }
  return read_records<T>(db_.prepare(sql));
}

std::vector<protocol::Message> Session::all_messages() {
  return list<protocol::Message>(Table::messages);
}
std::vector<protocol::Transfer> Session::transfers() {
  return list<protocol::Transfer>(Table::transfers);
}
std::vector<protocol::Trust> Session::trusts() {
  return list<protocol::Trust>(Table::trust);
}

}  // namespace store
