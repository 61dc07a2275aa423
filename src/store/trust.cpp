/*
 * Keeps one trust record per device id, with an epoch that grows on every pin and revoke. revoke()
 * marks the record revoked and, in the same transaction, fails that peer's unsent outgoing
 * messages and cancels its open transfers.
 */
#include <limits>

#include "protocol/error.hpp"
#include "store/database.hpp"
#include "store/rows.hpp"
#include "store/session.hpp"

namespace store {

using protocol::Trust;

namespace {

// A stored epoch at the maximum would wrap to 0 and make an old pairing look
// older than a new one; refuse instead.
uint64_t next_epoch(uint64_t epoch) {
  if (epoch == std::numeric_limits<uint64_t>::max()) throw tavorin::Error("trust epoch overflow");
  return epoch + 1;
}

}  // namespace

std::optional<Trust> Session::trust(std::string_view device_id) {
  auto st = db_.prepare("SELECT value FROM trust WHERE id=?");
  st.bind(1, device_id);
  if (!st.step()) return std::nullopt;
  return protocol::from_json<Trust>(st.text(0));
}

Trust Session::trusted(std::string_view device_id) {
  // Throws for a device that was never paired or is revoked, where trust() would return the record
  // or nothing.
  auto record = trust(device_id);
  if (!record) throw tavorin::Error("device is not paired");
  if (record->revoked) throw tavorin::Error("device is revoked");
  return std::move(*record);
}

void Session::pin(const protocol::Device& device, std::string_view key) {
  const auto stored = trust(device.id);
  // A first pairing gets epoch 1. A repeat pin, even of a revoked device, takes the stored epoch
  // plus one and clears revoked, so epoch 4 revoked becomes epoch 5 trusted.
  save_trust(Trust{device, std::string(key), stored ? next_epoch(stored->epoch) : 1, false});
}

void Session::save_trust(const Trust& record) {
  const std::string json = protocol::to_json(record);
  // An upsert keyed by device id, so save_trust() writes both new and existing records.
  db_.prepare("INSERT INTO trust VALUES (?,?) ON CONFLICT(id) DO UPDATE SET value=excluded.value")
      .bind(1, record.device.id)
      .bind(2, json)
      .run();
}

void Session::revoke(std::string_view device_id) {
  // The read and the epoch bump happen before the transaction, so an unpaired device throws before
  // anything is written.
  auto record = trust(device_id);
  if (!record) throw tavorin::Error("device is not paired");
  record->revoked = true;
  record->epoch = next_epoch(record->epoch);

  Transaction tx(db_);
  const std::string trust_json = protocol::to_json(*record);
  db_.prepare("UPDATE trust SET value=? WHERE id=?").bind(1, trust_json).bind(2, device_id).run();

  {
    auto st = db_.prepare("SELECT value FROM messages WHERE peer=?");
    st.bind(1, device_id);
    for (auto& message : read_records<protocol::Message>(std::move(st))) {
      // Only outgoing messages not yet sent are marked failed. Incoming messages and sent ones
      // keep their status.
      if (message.direction != protocol::Direction::outgoing ||
          message.status == protocol::MessageStatus::sent) {
        continue;
      }
      message.status = protocol::MessageStatus::failed;
      const std::string json = protocol::to_json(message);
      db_.prepare("UPDATE messages SET value=? WHERE id=?").bind(1, json).bind(2, message.id).run();
    }
  }
  {
    auto st = db_.prepare("SELECT value FROM transfers WHERE peer=?");
    st.bind(1, device_id);
    for (auto& transfer : read_records<protocol::Transfer>(std::move(st))) {
      // Only transfers that protocol::is_open reports as open are cancelled, each with the error
      // "device revoked".
      if (!protocol::is_open(transfer.status)) continue;
      transfer.status = protocol::TransferStatus::cancelled;
      transfer.error = "device revoked";
      const std::string json = protocol::to_json(transfer);
      db_.prepare("UPDATE transfers SET value=? WHERE id=?")
          .bind(1, json)
          .bind(2, transfer.id)
          .run();
    }
  }
  tx.commit();
}

}  // namespace store
