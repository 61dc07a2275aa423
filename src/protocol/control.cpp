/*
 * Converts control records to and from JSON. Writing puts the "type" tag taken from the variant's
 * index first, then that variant's fields through one visitor. Reading accepts either an object
 * carrying "type" or an array whose first item is the tag. The tag becomes a position in
 * kControlTags, and read_variant builds the matching variant from the remaining fields with
 * json::read_struct and a table of field readers. The switch cases assume the alternative order of
 * ControlVariant, so that order, kControlTags and the cases must change together.
 */
#include "protocol/control.hpp"

#include <utility>

namespace protocol {

namespace {

using json::Kind;
using json::Value;

// Merges several lambdas into one callable, so std::visit runs the lambda whose parameter matches
// the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets `Overloaded{...}` take its base types from the lambdas given.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void write_fields(json::Writer& w, const Control& c) {
  // Fields are written in declared order; Deny and Ping add nothing after "type". The cast hands
  // std::visit the base variant type.
  std::visit(Overloaded{
                 [&](const Control::Hello& v) {
                   w.key("device");
                   write(w, v.device);
                 },
                 [&](const Control::Commit& v) { w.key("value").string(v.value); },
                 [&](const Control::Open& v) { w.key("nonce").string(v.nonce); },
                 [&](const Control::Approve& v) { w.key("session").string(v.session); },
                 [&](const Control::Ready& v) { w.key("session").string(v.session); },
                 [&](const Control::Deny&) {},
                 [&](const Control::Chat& v) {
                   w.key("id").string(v.id);
                   w.key("body").string(v.body);
                   w.key("created_at").i64(v.created_at);
                 },
                 [&](const Control::ChatAck& v) { w.key("id").string(v.id); },
                 [&](const Control::Offer& v) {
                   w.key("id").string(v.id);
                   w.key("name").string(v.name);
                   w.key("size").u64(v.size);
                   w.key("sha256").string(v.sha256);
                   w.key("created_at").i64(v.created_at);
                   w.key("retry").boolean(v.retry);
                 },
                 [&](const Control::TransferState& v) {
                   w.key("id").string(v.id);
                   w.key("status").string(to_string(v.status));
                   w.key("offset").u64(v.offset);
                 },
                 [&](const Control::Cancel& v) { w.key("id").string(v.id); },
                 [&](const Control::Ping&) {},
             },
             static_cast<const ControlVariant&>(c));
}

// The position of a tag in the table; anything else is refused with the
// whole list of tags.
size_t tag_index(const Value& tag) {
  // A number, array or other non-string tag is refused as a wrong type before any lookup.
  if (tag.kind != Kind::string) json::invalid_type(tag, "variant identifier");
  for (size_t i = 0; i < kControlTags.size(); ++i) {
    if (kControlTags[i] == tag.text) return i;
  }
  // Reached only when no table entry matched the tag text.
  json::unknown_variant(tag, kControlTags);
}

json::Field text(std::string_view name, std::string& out) {
  // The reader stores into `out` by reference, so the target must be alive while read_struct runs;
  // each caller passes a member of a local that outlives the call.
  return {name, [&out](const Value& x) { out = json::read_string(x); }};
}

// The variants made of one text field.
template <class V>
Control read_text_variant(const Value& fields, std::string_view expected, std::string_view name,
                          std::string V::*member) {
  // `member` selects the one text field, e.g. &Control::Commit::value fills v.value from the
  // "value" member.
  V v;
  json::read_struct(fields, expected, {text(name, v.*member)});
  return v;
}

// Reads the fields of the variant at `index` from `fields`: the record's
// object (whose "type" member is no field of any variant, so it is skipped
// like any unknown member) or the array of the values after the tag.
Control read_variant(size_t index, const Value& fields) {
  // Every case reads from the same `fields` value, whether it is an object or an array; only the
  // expected description and the field table change.
  const auto read = [&](std::string_view expected, std::initializer_list<json::Field> table) {
    json::read_struct(fields, expected, table);
  };
  switch (index) {
    case 0: {
      Control::Hello v;
      read("struct variant Control::Hello",
           {{"device", [&](const Value& x) { v.device = read_device(x); }}});
      return v;
    }
    case 1:
      return read_text_variant(fields, "struct variant Control::Commit", "value",
                               &Control::Commit::value);
    case 2:
      return read_text_variant(fields, "struct variant Control::Open", "nonce",
                               &Control::Open::nonce);
    case 3:
      return read_text_variant(fields, "struct variant Control::Approve", "session",
                               &Control::Approve::session);
    case 4:
      return read_text_variant(fields, "struct variant Control::Ready", "session",
                               &Control::Ready::session);
    case 5:
      // Unit variants ignore every member; in the array form nothing may follow the tag.
      read("unit variant Control::Deny", {});
      return Control::Deny{};
    case 6: {
      Control::Chat v;
      read("struct variant Control::Chat",
           {
               text("id", v.id),
               text("body", v.body),
               {"created_at", [&](const Value& x) { v.created_at = json::read_i64(x); }},
           });
      return v;
    }
    case 7:
      return read_text_variant(fields, "struct variant Control::ChatAck", "id",
                               &Control::ChatAck::id);
    case 8: {
      Control::Offer v;
      read("struct variant Control::Offer",
           {text("id", v.id),
            text("name", v.name),
            {"size", [&](const Value& x) { v.size = json::read_u64(x); }},
            text("sha256", v.sha256),
            {"created_at", [&](const Value& x) { v.created_at = json::read_i64(x); }},
            {"retry", [&](const Value& x) { v.retry = json::read_bool(x); }}});
      return v;
    }
    case 9: {
      Control::TransferState v;
      read("struct variant Control::TransferState",
           {text("id", v.id),
            {"status", [&](const Value& x) { v.status = read_transfer_status(x); }},
            {"offset", [&](const Value& x) { v.offset = json::read_u64(x); }}});
      return v;
    }
    case 10:
      return read_text_variant(fields, "struct variant Control::Cancel", "id",
                               &Control::Cancel::id);
    // Index 11 is the only value left, since tag_index returns positions 0 to 11 of the twelve
    // tags.
    default:
      read("unit variant Control::Ping", {});
      return Control::Ping{};
  }
}

Control read_control(Value v) {
  if (v.kind == Kind::array) {
    // An empty array has no tag, which is reported like a missing "type" member at the array's
    // end.
    if (v.items.empty()) json::missing_field("type", v.end);
    const size_t index = tag_index(v.items.front());
    // Dropping the tag lines the rest up with the declared fields: ["chat","a","hi",5] leaves
    // "a","hi",5 for id, body and created_at.
    v.items.erase(v.items.begin());
    return read_variant(index, v);
  }
  if (v.kind != Kind::object) json::invalid_type(v, "internally tagged enum Control");
  // The tag may stand anywhere; it is checked where it stands, before any
  // field, and a second one is refused even when equal.
  const Value* tag = nullptr;
  // Only a placeholder; it is used only after a tag was found, since a missing tag throws first.
  size_t index = 0;
  for (const json::Member& m : v.members) {
    if (m.key != "type") continue;
    // A second "type" is refused before its value is looked at, so a duplicate fails even when it
    // is valid and equal.
    if (tag) json::duplicate_field("type", m.key_end);
    tag = &m.value;
    index = tag_index(*tag);
  }
  if (!tag) json::missing_field("type", v.end);
  return read_variant(index, v);
}

}  // namespace

Control::Chat control(const Message& message) {
  // Aggregate order of Chat: id, body, then created_at.
  return Control::Chat{message.id, message.body, message.created_at};
}

void write(json::Writer& w, const Control& control) {
  w.begin_object();
  w.key("type").string(control.tag());
  write_fields(w, control);
  w.end_object();
}

template <>
Control from_json<Control>(std::string_view text) {
  // Parsing finishes before reading starts, so a syntax error is reported before any variant is
  // chosen.
  return read_control(json::parse(text));
}

}  // namespace protocol
