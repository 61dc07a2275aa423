/*
 * Builds each API request type from parsed input: the JSON body types fill a default-constructed
 * value through json::read_struct, which gets a label for the struct and one setter lambda per
 * member name, and PeerQuery takes its single peer_id from the parsed query form through
 * http::single_value.
 */
#include "agent/api/requests.hpp"

namespace api {

namespace json = protocol::json;

// The setters capture `out` by reference, so they are valid only while this call runs.
ApplyUpdate ApplyUpdate::read(const json::Value& v) {
  ApplyUpdate out;
  json::read_struct(
      v, "struct ApplyUpdate",
      {{"version", [&](const json::Value& x) { out.version = json::read_string(x); }}});
  return out;
}

Confirm Confirm::read(const json::Value& v) {
  Confirm out;
  json::read_struct(v, "struct Confirm",
                    {{"accept", [&](const json::Value& x) { out.accept = json::read_bool(x); }}});
  return out;
}

SendMessage SendMessage::read(const json::Value& v) {
  SendMessage out;
  json::read_struct(v, "struct SendMessage",
                    {{"peer_id", [&](const json::Value& x) { out.peer_id = json::read_string(x); }},
                     {"body", [&](const json::Value& x) { out.body = json::read_string(x); }}});
  return out;
}

UpdateSettings UpdateSettings::read(const json::Value& v) {
  UpdateSettings out;
  json::read_struct(
      v, "struct UpdateSettings",
      {{"max_file_size", [&](const json::Value& x) { out.max_file_size = json::read_u64(x); }}});
  return out;
}

Rename Rename::read(const json::Value& v) {
  Rename out;
  json::read_struct(v, "struct Rename",
                    {{"name", [&](const json::Value& x) { out.name = json::read_string(x); }}});
  return out;
}

// Unlike the body types, this one is read from the parsed query form rather than JSON.
PeerQuery PeerQuery::read(const http::Form& form) {
  return {http::single_value(form, "peer_id")};
}

}  // namespace api
