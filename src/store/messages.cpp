#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/frame.hpp"
#include "store/database.hpp"
#include "store/room.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/session.hpp"

namespace store {

using protocol::Message;

std::vector<Message> Session::messages(std::string_view peer_id) {
  auto st = db_.prepare("SELECT value FROM messages WHERE peer=? ORDER BY rowid");
  st.bind(1, peer_id);
  return read_records<Message>(std::move(st));
}

Message Session::message(std::string_view id) {
  auto st = db_.prepare("SELECT value FROM messages WHERE id=?");
  st.bind(1, id);
  if (!st.step()) throw tavorin::Error("message not found");
  return protocol::from_json<Message>(st.text(0));
}

// One transaction, so two peers inserting at once cannot both pass the
// history limit between the count and the insert, and the rows deleted to make
// room come back when the insert fails.
int64_t Session::insert_message(const Message& message) {
  Transaction tx(db_);
  {
    auto st = db_.prepare("SELECT value FROM messages WHERE id=?");
    st.bind(1, message.id);
    if (st.step()) {
      const auto stored = protocol::from_json<Message>(st.text(0));
      // A repeat (e.g. a chat resent after a lost acknowledgement) is accepted
      // as it is; the status is the sender's view and is not compared.
      if (stored.peer_id == message.peer_id && stored.direction == message.direction &&
          stored.body == message.body && stored.created_at == message.created_at) {
        return 0;
      }
      throw tavorin::Error("conflicting message ID");
    }
  }
  const int64_t removed = make_room_for_message(db_, message.peer_id);
  const std::string json = protocol::to_json(message);
  db_.prepare("INSERT INTO messages VALUES (?,?,?)")
      .bind(1, message.id)
      .bind(2, message.peer_id)
      .bind(3, json)
      .run();
  tx.commit();
  return removed;
}

void Session::save_message(const Message& message) {
  const std::string json = protocol::to_json(message);
  db_.prepare("UPDATE messages SET value=? WHERE id=? AND peer=?")
      .bind(1, json)
      .bind(2, message.id)
      .bind(3, message.peer_id)
      .run();
}

void Session::save_message_unsynced(const Message& message) {
  // Only the log's sync is skipped: the write is whole or absent after a
  // crash, and every later commit syncs the log with it in it.
  struct Unsynced {
    Database& db;
    // Statements, not a script: a script drops the connection's kept row
    // counts, and this runs on every flush that marks a chat.
    explicit Unsynced(Database& d) : db(d) { db.prepare("PRAGMA synchronous=NORMAL").run(); }
    // Left at NORMAL, every later commit would skip its sync: not an error to
    // live with, so a failure to set it back ends the process.
    ~Unsynced() { db.prepare("PRAGMA synchronous=FULL").run(); }
    Unsynced(const Unsynced&) = delete;
    Unsynced& operator=(const Unsynced&) = delete;
  } unsynced(db_);
  save_message(message);
}

void Session::recover_messages() {
  // Only the rows it can change: a full history costs start-up nothing.
  auto open = read_records<Message>(
      db_.prepare("SELECT value FROM messages INDEXED BY messages_open WHERE " TAVORIN_OPEN_MESSAGE
                  " ORDER BY rowid"));
  for (auto& message : open) {
    if (message.direction != protocol::Direction::outgoing) continue;
    if (message.status != protocol::MessageStatus::sending &&
        message.status != protocol::MessageStatus::pending) {
      continue;
    }
    bool travels = true;
    try {
      protocol::Frame(protocol::Control(protocol::control(message))).encode();
    } catch (const tavorin::Error&) {
      travels = false;
    }
    const auto status =
        travels ? protocol::MessageStatus::pending : protocol::MessageStatus::failed;
    // An unchanged row is not written: that would still rewrite its index entry.
    if (status == message.status) continue;
    message.status = status;
    save_message(message);
  }
}

}  // namespace store
