#pragma once
// Control records: what two agents say to each other inside an encrypted
// connection, apart from file data. Each travels as one compact JSON object
// tagged by its "type" member.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/records.hpp"

namespace protocol {

// The variants, declared outside `Control` so that it can derive from the
// variant of them; use them as `Control::Chat` and so on.
namespace control_variants {

struct Hello {
  Device device;
  bool operator==(const Hello&) const = default;
};
struct Commit {
  std::string value;
  bool operator==(const Commit&) const = default;
};
struct Open {
  std::string nonce;
  bool operator==(const Open&) const = default;
};
struct Approve {
  std::string session;
  bool operator==(const Approve&) const = default;
};
struct Ready {
  std::string session;
  bool operator==(const Ready&) const = default;
};
struct Deny {
  bool operator==(const Deny&) const = default;
};
struct Chat {
  std::string id;
  std::string body;
  int64_t created_at = 0;
  bool operator==(const Chat&) const = default;
};
struct ChatAck {
  std::string id;
  bool operator==(const ChatAck&) const = default;
};
struct Offer {
  std::string id;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  int64_t created_at = 0;
  bool retry = false;
  bool operator==(const Offer&) const = default;
};
struct TransferState {
  std::string id;
  TransferStatus status = TransferStatus::offered;
  uint64_t offset = 0;
  bool operator==(const TransferState&) const = default;
};
struct Cancel {
  std::string id;
  bool operator==(const Cancel&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};

}  // namespace control_variants

// The order of the alternatives is part of the protocol's vocabulary: index()
// is the variant's position in `kControlTags`.
using ControlVariant =
    std::variant<control_variants::Hello, control_variants::Commit, control_variants::Open,
                 control_variants::Approve, control_variants::Ready, control_variants::Deny,
                 control_variants::Chat, control_variants::ChatAck, control_variants::Offer,
                 control_variants::TransferState, control_variants::Cancel, control_variants::Ping>;

// The "type" texts, in variant order.
inline constexpr std::array<std::string_view, std::variant_size_v<ControlVariant>> kControlTags = {
    "hello", "commit",   "open",  "approve",        "ready",  "deny",
    "chat",  "chat_ack", "offer", "transfer_state", "cancel", "ping"};

// A std::variant (std::visit, std::get_if and std::holds_alternative work on
// it) with the variants reachable as nested names.
struct Control : ControlVariant {
  using Hello = control_variants::Hello;
  using Commit = control_variants::Commit;
  using Open = control_variants::Open;
  using Approve = control_variants::Approve;
  using Ready = control_variants::Ready;
  using Deny = control_variants::Deny;
  using Chat = control_variants::Chat;
  using ChatAck = control_variants::ChatAck;
  using Offer = control_variants::Offer;
  using TransferState = control_variants::TransferState;
  using Cancel = control_variants::Cancel;
  using Ping = control_variants::Ping;

  using ControlVariant::ControlVariant;
  using ControlVariant::operator=;

  // The variant's "type" text.
  std::string_view tag() const { return kControlTags[index()]; }

  bool operator==(const Control&) const = default;
};

// The Chat that carries a stored message: copies of its id, body and
// creation time. Does not check the date range: encode a frame of it to learn
// whether the message can travel.
Control::Chat control(const Message& message);

// "type" first, then the fields in declared order. Never fails.
void write(json::Writer& w, const Control& control);

// Reads a control record from its JSON text (the object form, or the array
// form: the tag followed by the fields in declared order). Throws json::Error
// with the position appended. Only the record codec reads control records;
// the date range of Chat and Offer is its business.
template <>
Control from_json<Control>(std::string_view text);

}  // namespace protocol
