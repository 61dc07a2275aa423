#pragma once
// The records every part of the agent shares, and their one JSON text form:
// the same text is stored in the database, answered by the API and embedded
// in control records between agents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.hpp"

namespace protocol {

// Enumerations compare by declared order; other code tests groups by position.
enum class Direction : uint8_t { incoming, outgoing };
enum class MessageStatus : uint8_t { sending, sent, pending, failed };
enum class TransferStatus : uint8_t {
  offered,
  awaiting_accept,
  transferring,
  paused,
  completed,
  rejected,
  cancelled,
  failed,
};
enum class TransferFailureKind : uint8_t { source_unavailable };

std::string_view to_string(Direction v);
std::string_view to_string(MessageStatus v);
std::string_view to_string(TransferStatus v);
std::string_view to_string(TransferFailureKind v);

std::optional<Direction> direction_from(std::string_view text);
std::optional<MessageStatus> message_status_from(std::string_view text);
std::optional<TransferStatus> transfer_status_from(std::string_view text);
std::optional<TransferFailureKind> failure_kind_from(std::string_view text);

// "offered", "awaiting_accept", "transferring", "paused".
inline bool is_open(TransferStatus s) {
  return s <= TransferStatus::paused;
}

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  bool operator==(const Device&) const = default;
};

struct Peer {
  std::string id;
  std::string name;
  std::string platform;
  std::vector<std::string> addresses;
  uint16_t port = 0;
  bool online = false;
  bool paired = false;
  bool operator==(const Peer&) const = default;
};

struct Pairing {
  std::string id;
  std::string peer_id;
  std::string peer_name;
  std::string code;
  bool local_confirmed = false;
  bool remote_confirmed = false;
  int64_t expires_at = 0;
  bool operator==(const Pairing&) const = default;
};

struct Message {
  std::string id;
  std::string peer_id;
  Direction direction = Direction::outgoing;
  std::string body;
  int64_t created_at = 0;
  MessageStatus status = MessageStatus::pending;
  bool operator==(const Message&) const = default;
};

struct Transfer {
  std::string id;
  std::string peer_id;
  Direction direction = Direction::outgoing;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  uint64_t offset = 0;
  TransferStatus status = TransferStatus::offered;
  std::optional<TransferFailureKind> failure_kind;
  std::optional<std::string> error;
  int64_t created_at = 0;
  bool operator==(const Transfer&) const = default;
};

struct Settings {
  std::string download_dir;
  uint64_t max_file_size = 0;
  bool operator==(const Settings&) const = default;
};

struct Trust {
  Device device;
  std::string key;
  uint64_t epoch = 1;
  bool revoked = false;
  bool operator==(const Trust&) const = default;
};

// Writing never fails; every text field must hold valid UTF-8 (text from
// outside is sanitised where it enters).
void write(json::Writer& w, const Device& v);
void write(json::Writer& w, const Peer& v);
void write(json::Writer& w, const Pairing& v);
void write(json::Writer& w, const Message& v);
void write(json::Writer& w, const Transfer& v);
void write(json::Writer& w, const Settings& v);
void write(json::Writer& w, const Trust& v);

template <class T>
std::string to_json(const T& record) {
  json::Writer w;
  write(w, record);
  return std::move(w).take();
}

// A JSON array of records: "[" texts joined by "," "]".
template <class T>
std::string to_json_list(const std::vector<T>& records) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : records) write(w, r);
  w.end_array();
  return std::move(w).take();
}

// Readers of already-parsed values (used for members of larger records).
Device read_device(const json::Value& v);
Message read_message(const json::Value& v);
Transfer read_transfer(const json::Value& v);
Settings read_settings(const json::Value& v);
Trust read_trust(const json::Value& v);
Direction read_direction(const json::Value& v);
MessageStatus read_message_status(const json::Value& v);
TransferStatus read_transfer_status(const json::Value& v);
TransferFailureKind read_failure_kind(const json::Value& v);

// Reads a record from a complete text; throws json::Error whose message ends
// with the position.
template <class T>
T from_json(std::string_view text);

template <>
Device from_json<Device>(std::string_view text);
template <>
Message from_json<Message>(std::string_view text);
template <>
Transfer from_json<Transfer>(std::string_view text);
template <>
Settings from_json<Settings>(std::string_view text);
template <>
Trust from_json<Trust>(std::string_view text);

}  // namespace protocol
