/*
 * Maps the shared enumerations to and from their fixed JSON names, and writes and reads each
 * record as a JSON object. Each name table lists its texts in the enumerators' declared order, so
 * an enumerator's numeric value is its index: to_string indexes the table, and lookup casts the
 * index of the matching text back to the enumeration. Writers emit members in a fixed order
 * through json::Writer, nesting one another where a record holds another, as Trust holds a Device.
 * Readers give json::read_struct a table of member names and lambdas that fill a
 * default-constructed record, and from_json parses a whole text and passes the value to the
 * matching reader.
 */
#include "protocol/records.hpp"

#include <array>

namespace protocol {

namespace {

// Index i is the text of enumerator value i, so each table must follow its enumeration's
// declaration order, or to_string and lookup give another member's name.
constexpr std::array<std::string_view, 2> kDirection = {"incoming", "outgoing"};
constexpr std::array<std::string_view, 4> kMessageStatus = {"sending", "sent", "pending", "failed"};
constexpr std::array<std::string_view, 8> kTransferStatus = {
    "offered",   "awaiting_accept", "transferring", "paused",
    "completed", "rejected",        "cancelled",    "failed"};
constexpr std::array<std::string_view, 1> kFailureKind = {"source_unavailable"};

// Linear scan comparing whole texts exactly, with no case folding or trimming: "sent" in
// kMessageStatus matches at index 1 and gives MessageStatus::sent, while "Sent" or an unlisted
// text gives nullopt.
template <class E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Reads a JSON value that must be a string naming one member; a non-string goes to
// json::invalid_type and an unknown text to json::unknown_variant, together with the accepted
// names.
template <class E, size_t N>
E read_enum(const json::Value& v, const std::array<std::string_view, N>& names) {
  if (v.kind != json::Kind::string) json::invalid_type(v, "variant identifier");
  if (auto e = lookup<E>(names, v.text)) return *e;
  // The message lists the accepted texts in declared order.
  if constexpr (N == 1) {
    json::unknown_variant(v, {names[0]});
  } else if constexpr (N == 2) {
    json::unknown_variant(v, {names[0], names[1]});
  } else if constexpr (N == 4) {
    json::unknown_variant(v, {names[0], names[1], names[2], names[3]});
  } else {
    json::unknown_variant(
        v, {names[0], names[1], names[2], names[3], names[4], names[5], names[6], names[7]});
  }
}

}  // namespace

// Indexes the table by the enumerator's numeric value, so it expects one of the declared
// enumerators.
std::string_view to_string(Direction v) {
  return kDirection[static_cast<size_t>(v)];
}
std::string_view to_string(MessageStatus v) {
  return kMessageStatus[static_cast<size_t>(v)];
}
std::string_view to_string(TransferStatus v) {
  return kTransferStatus[static_cast<size_t>(v)];
}
std::string_view to_string(TransferFailureKind v) {
  return kFailureKind[static_cast<size_t>(v)];
}

// These return nullopt for any text not in the table, where the read_ functions below report an
// error through the json helpers.
std::optional<Direction> direction_from(std::string_view t) {
  return lookup<Direction>(kDirection, t);
}
std::optional<MessageStatus> message_status_from(std::string_view t) {
  return lookup<MessageStatus>(kMessageStatus, t);
}
std::optional<TransferStatus> transfer_status_from(std::string_view t) {
  return lookup<TransferStatus>(kTransferStatus, t);
}
std::optional<TransferFailureKind> failure_kind_from(std::string_view t) {
  return lookup<TransferFailureKind>(kFailureKind, t);
}

Direction read_direction(const json::Value& v) {
  return read_enum<Direction>(v, kDirection);
}
MessageStatus read_message_status(const json::Value& v) {
  return read_enum<MessageStatus>(v, kMessageStatus);
}
TransferStatus read_transfer_status(const json::Value& v) {
  return read_enum<TransferStatus>(v, kTransferStatus);
}
TransferFailureKind read_failure_kind(const json::Value& v) {
  return read_enum<TransferFailureKind>(v, kFailureKind);
}

// --- writers: members in declared order, no whitespace ---

void write(json::Writer& w, const Device& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("platform").string(v.platform);
  w.end_object();
}

void write(json::Writer& w, const Peer& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("name").string(v.name);
  w.key("platform").string(v.platform);
  // addresses is written as an array of strings in vector order; an empty vector gives an empty
  // array.
  w.key("addresses").begin_array();
  for (const auto& a : v.addresses) w.string(a);
  w.end_array();
  // The 16-bit port is widened and written through the 64-bit unsigned writer.
  w.key("port").u64(v.port);
  w.key("online").boolean(v.online);
  w.key("paired").boolean(v.paired);
  w.end_object();
}

void write(json::Writer& w, const Pairing& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("peer_id").string(v.peer_id);
  w.key("peer_name").string(v.peer_name);
  w.key("code").string(v.code);
  w.key("local_confirmed").boolean(v.local_confirmed);
  w.key("remote_confirmed").boolean(v.remote_confirmed);
  w.key("expires_at").i64(v.expires_at);
  w.end_object();
}

void write(json::Writer& w, const Message& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("peer_id").string(v.peer_id);
  // Enumerations are written as their table names, so Direction::outgoing becomes "outgoing".
  w.key("direction").string(to_string(v.direction));
  w.key("body").string(v.body);
  w.key("created_at").i64(v.created_at);
  w.key("status").string(to_string(v.status));
  w.end_object();
}

void write(json::Writer& w, const Transfer& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("peer_id").string(v.peer_id);
  w.key("direction").string(to_string(v.direction));
  w.key("name").string(v.name);
  w.key("size").u64(v.size);
  w.key("sha256").string(v.sha256);
  w.key("offset").u64(v.offset);
  w.key("status").string(to_string(v.status));
  // An absent failure kind is left out; an absent error is written as null.
  if (v.failure_kind) w.key("failure_kind").string(to_string(*v.failure_kind));
  // The key is emitted before the branch, so exactly one value, a string or null, follows it.
  w.key("error");
  if (v.error) {
    w.string(*v.error);
  } else {
    w.null();
  }
  w.key("created_at").i64(v.created_at);
  w.end_object();
}

void write(json::Writer& w, const Settings& v) {
  w.begin_object();
  w.key("download_dir").string(v.download_dir);
  w.key("max_file_size").u64(v.max_file_size);
  w.end_object();
}

void write(json::Writer& w, const Trust& v) {
  w.begin_object();
  w.key("device");
  // The device is written as a nested object by the Device writer, directly after its key.
  write(w, v.device);
  w.key("key").string(v.key);
  w.key("epoch").u64(v.epoch);
  w.key("revoked").boolean(v.revoked);
  w.end_object();
}

// --- readers ---

using json::Field;
using json::Value;

Device read_device(const Value& v) {
  Device d;
  // Each entry pairs a member name with a lambda that assigns into the local record captured by
  // reference, using the same member names the writer emits.
  json::read_struct(v, "struct Device",
                    {
                        {"id", [&](const Value& x) { d.id = json::read_string(x); }},
                        {"name", [&](const Value& x) { d.name = json::read_string(x); }},
                        {"platform", [&](const Value& x) { d.platform = json::read_string(x); }},
                    });
  return d;
}

Message read_message(const Value& v) {
  Message m;
  json::read_struct(v, "struct Message",
                    {
                        {"id", [&](const Value& x) { m.id = json::read_string(x); }},
                        {"peer_id", [&](const Value& x) { m.peer_id = json::read_string(x); }},
                        {"direction", [&](const Value& x) { m.direction = read_direction(x); }},
                        {"body", [&](const Value& x) { m.body = json::read_string(x); }},
                        {"created_at", [&](const Value& x) { m.created_at = json::read_i64(x); }},
                        {"status", [&](const Value& x) { m.status = read_message_status(x); }},
                    });
  return m;
}

Transfer read_transfer(const Value& v) {
  Transfer t;
  // failure_kind and error, the two std::optional members of Transfer, are the only entries given
  // a third argument of true.
  json::read_struct(
      v, "struct Transfer",
      {
          {"id", [&](const Value& x) { t.id = json::read_string(x); }},
          {"peer_id", [&](const Value& x) { t.peer_id = json::read_string(x); }},
          {"direction", [&](const Value& x) { t.direction = read_direction(x); }},
          {"name", [&](const Value& x) { t.name = json::read_string(x); }},
          {"size", [&](const Value& x) { t.size = json::read_u64(x); }},
          {"sha256", [&](const Value& x) { t.sha256 = json::read_string(x); }},
          {"offset", [&](const Value& x) { t.offset = json::read_u64(x); }},
          {"status", [&](const Value& x) { t.status = read_transfer_status(x); }},
          {"failure_kind", [&](const Value& x) { t.failure_kind = read_failure_kind(x); }, true},
          {"error", [&](const Value& x) { t.error = json::read_string(x); }, true},
          {"created_at", [&](const Value& x) { t.created_at = json::read_i64(x); }},
      });
  return t;
}

Settings read_settings(const Value& v) {
  Settings s;
  json::read_struct(
      v, "struct Settings",
      {
          {"download_dir", [&](const Value& x) { s.download_dir = json::read_string(x); }},
          {"max_file_size", [&](const Value& x) { s.max_file_size = json::read_u64(x); }},
      });
  return s;
}

Trust read_trust(const Value& v) {
  Trust t;
  json::read_struct(v, "struct Trust",
                    {
                        {"device", [&](const Value& x) { t.device = read_device(x); }},
                        {"key", [&](const Value& x) { t.key = json::read_string(x); }},
                        {"epoch", [&](const Value& x) { t.epoch = json::read_u64(x); }},
                        {"revoked", [&](const Value& x) { t.revoked = json::read_bool(x); }},
                    });
  return t;
}

// Each specialization parses the whole text first, then converts the parsed value with the
// record's reader.
template <>
Device from_json<Device>(std::string_view text) {
  return read_device(json::parse(text));
}
template <>
Message from_json<Message>(std::string_view text) {
  return read_message(json::parse(text));
}
template <>
Transfer from_json<Transfer>(std::string_view text) {
  return read_transfer(json::parse(text));
}
template <>
Settings from_json<Settings>(std::string_view text) {
  return read_settings(json::parse(text));
}
template <>
Trust from_json<Trust>(std::string_view text) {
  return read_trust(json::parse(text));
}

}  // namespace protocol
