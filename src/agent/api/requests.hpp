#pragma once
// The typed inputs of the local API handlers. Each body type is read from a JSON
// object with these members (others ignored) or from an array of their values in
// this order; every member is required.
#include <cstdint>
#include <string>

#include "agent/http/extract.hpp"
#include "protocol/json.hpp"

namespace api {

struct ApplyUpdate {
  std::string version;
  static ApplyUpdate read(const protocol::json::Value& v);
};

struct Confirm {
  bool accept = false;
  static Confirm read(const protocol::json::Value& v);
};

struct SendMessage {
  std::string peer_id;
  std::string body;
  static SendMessage read(const protocol::json::Value& v);
};

struct UpdateSettings {
  std::uint64_t max_file_size = 0;
  static UpdateSettings read(const protocol::json::Value& v);
};

struct Rename {
  std::string name;
  static Rename read(const protocol::json::Value& v);
};

// The query of the message list and of the upload: "?peer_id=...".
struct PeerQuery {
  std::string peer_id;
  static PeerQuery read(const http::Form& form);
};

}  // namespace api
