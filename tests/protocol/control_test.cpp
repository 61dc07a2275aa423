/*
 * Checks the control-record codec in both directions. to_json must produce exact golden texts.
 * Reading goes through Frame::decode on a record whose first byte is 0x00 followed by the JSON.
 * The reader accepts tagged objects in any member order, ignores unknown members, and also takes a
 * positional array form. Each refusal is pinned to its exact message with line and column. The
 * last test shows that building a Chat from a Message copies the time unchecked, leaving the
 * date-range check to Frame::encode.
 */
#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/frame.hpp"

using namespace protocol;

namespace {

// A 64-character id made of one repeated letter, used as the Message's second field below.
const std::string kId(64, 'a');
// The list text the reader appends to every unknown-variant message; the tags appear in the same
// order as the variant table checked in VariantIndexFollowsTagTable.
const std::string kTags =
    "one of `hello`, `commit`, `open`, `approve`, `ready`, `deny`, `chat`, `chat_ack`, `offer`, "
    "`transfer_state`, `cancel`, `ping`";

// Control records reach the reader only through the record codec.
std::vector<uint8_t> record(std::string_view json) {
  // Type byte 0x00 marks a control record; the JSON bytes follow directly, with no length or
  // terminator.
  std::vector<uint8_t> r{0x00};
  r.insert(r.end(), json.begin(), json.end());
  return r;
}

Control read(std::string_view json) {
  // std::get throws std::bad_variant_access if decoding returned an alternative other than
  // Control.
  Frame f = Frame::decode(record(json));
  return std::get<Control>(f);
}

// Returns the reader's message, position suffix included, or "no error". Only json::Error is
// caught, so any other exception escapes and fails the test, such as a date-range refusal from
// decode.
std::string read_error(std::string_view json) {
  try {
    read(json);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "no error";
}

// Yields levels opening brackets then as many closing ones, so 2 gives "[[]]". Placed as a member
// value, each bracket adds one nesting level on top of the enclosing object.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

// Each case is checked both ways: writing must give the exact text, and reading that text must
// give back an equal Control.
TEST(ControlWrite, GoldenTexts) {
  const struct {
    Control control;
    std::string text;
  } cases[] = {
      {Control::Ping{}, R"({"type":"ping"})"},
      {Control::Deny{}, R"({"type":"deny"})"},
      {Control::ChatAck{"m"}, R"({"type":"chat_ack","id":"m"})"},
      {Control::Chat{"m", "a\"b", 5}, R"({"type":"chat","id":"m","body":"a\"b","created_at":5})"},
      {Control::Chat{"m", "\n\x1f/\x7f\xC3\xA9", -1},
       "{\"type\":\"chat\",\"id\":\"m\",\"body\":\"\\n\\u001f/\x7f\xC3\xA9\",\"created_at\":-1}"},
      {Control::TransferState{"t", TransferStatus::paused, 1048576},
       R"({"type":"transfer_state","id":"t","status":"paused","offset":1048576})"},
      {Control::Offer{"t", "a.txt", 18446744073709551615ULL, "ff", -5, true},
       R"({"type":"offer","id":"t","name":"a.txt","size":18446744073709551615,"sha256":"ff",)"
       R"("created_at":-5,"retry":true})"},
      {Control::Hello{Device{"d", "n", "macos"}},
       R"({"type":"hello","device":{"id":"d","name":"n","platform":"macos"}})"},
      {Control::Commit{"c"}, R"({"type":"commit","value":"c"})"},
      {Control::Open{"o"}, R"({"type":"open","nonce":"o"})"},
      {Control::Approve{"s"}, R"({"type":"approve","session":"s"})"},
      {Control::Ready{"s"}, R"({"type":"ready","session":"s"})"},
      {Control::Cancel{"t"}, R"({"type":"cancel","id":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.control), c.text);
    EXPECT_EQ(read(c.text), c.control) << c.text;
  }
}

// For each alternative, the variant index, tag() and kControlTags must agree at the same position,
// and the written JSON must start with that tag as its "type" member.
TEST(ControlWrite, VariantIndexFollowsTagTable) {
  const Control all[] = {Control::Hello{},         Control::Commit{},  Control::Open{},
                         Control::Approve{},       Control::Ready{},   Control::Deny{},
                         Control::Chat{},          Control::ChatAck{}, Control::Offer{},
                         Control::TransferState{}, Control::Cancel{},  Control::Ping{}};
  // ASSERT stops the test before the loop indexes kControlTags out of range if the counts differ.
  ASSERT_EQ(std::size(all), kControlTags.size());
  for (size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(all[i].tag(), kControlTags[i]);
    // rfind starting at position 0 can only match at the very beginning, so a result of 0 proves
    // the text starts with {"type":"<tag>".
    EXPECT_EQ(to_json(all[i]).rfind("{\"type\":\"" + std::string(kControlTags[i]) + "\"", 0), 0u);
  }
}

// The array form puts the tag first and the fields after it in the struct's own order, with
// Hello's Device nested as its own array. The nested_arrays(126) case reaches 127 levels, the
// object plus 126 arrays; Refusals shows 127 arrays failing.
TEST(ControlRead, AcceptedForms) {
  // Shared by the object case and the positional array case, so both forms must decode to the same
  // value.
  const Control::Offer offer{"t", "n", 7, "h", 9, false};
  const struct {
    std::string text;
    Control expected;
  } cases[] = {
      {R"({"type":"ping","extra":[1,{"a":null}]})", Control::Ping{}},
      {R"({"type":"deny","a":1,"a":2,"b":{"c":[]}})", Control::Deny{}},
      {R"({"id":"a","type":"chat_ack"})", Control::ChatAck{"a"}},
      {R"({"type":"chat_ack","id":"a","x":1,"x":2})", Control::ChatAck{"a"}},
      {R"({"typ\u0065":"chat_ack","\u0069d":"a"})", Control::ChatAck{"a"}},
      {" \t\r\n{ \"type\" : \"ping\" } \n", Control::Ping{}},
      {R"({"type":"offer","note":"x","id":"t","name":"n","size":7,"sha256":"h","created_at":9,)"
       R"("retry":false})",
       offer},
      {R"({"type":"chat","id":"m","body":"","created_at":-8640000000000000})",
       Control::Chat{"m", "", -8'640'000'000'000'000}},
      {R"({"type":"transfer_state","id":"t","status":"completed","offset":18446744073709551615})",
       Control::TransferState{"t", TransferStatus::completed, UINT64_MAX}},
      {R"({"type":"hello","device":{"platform":"p","id":"d","name":"n","extra":0}})",
       Control::Hello{Device{"d", "n", "p"}}},
      {R"(["chat_ack","a"])", Control::ChatAck{"a"}},
      {R"(["ping"])", Control::Ping{}},
      {R"(["offer","t","n",7,"h",9,false])", offer},
      {R"(["hello",["d","n","p"]])", Control::Hello{Device{"d", "n", "p"}}},
      {R"({"type":"ping","x":)" + nested_arrays(126) + "}", Control::Ping{}},
  };
  for (const auto& c : cases) {
    // read_error runs first so that a refused text is reported as a failed expectation rather than
    // an uncaught exception ending the test; read is repeated only after success.
    const std::string error = read_error(c.text);
    EXPECT_EQ(error, "no error") << c.text;
    if (error == "no error") {
      EXPECT_EQ(read(c.text), c.expected) << c.text;
    }
  }
  // An unknown member is dropped: writing the Offer back leaves "note" out.
  EXPECT_EQ(to_json(read(cases[6].text)).find("note"), std::string::npos);
}

// Each refused text must raise json::Error with exactly this message. The column counts the
// characters consumed when the fault is found: {"id":"a"} fails at column 10, its closing brace,
// and a repeated "type" key is reported at the end of that key, column 25.
TEST(ControlRead, Refusals) {
  // In the array form the reported length counts fields after the tag: ["chat","a","b"] gives two
  // of Chat's three, and ["ping",1] gives one where Ping takes none.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // The tag: missing, repeated, wrong type, not one of the twelve.
      {R"({"id":"a"})", "missing field `type` at line 1 column 10"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"chat_ack","type":"chat_ack","id":"a"})",
       "duplicate field `type` at line 1 column 25"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type":"Chat","id":"a"})",
       "unknown variant `Chat`, expected " + kTags + " at line 1 column 14"},
      {R"({"type":"chat_ack ","id":"a"})",
       "unknown variant `chat_ack `, expected " + kTags + " at line 1 column 19"},
      // The tag is judged where it stands, before the fields.
      {R"({"id":5,"type":"nope"})",
       "unknown variant `nope`, expected " + kTags + " at line 1 column 21"},
      {R"({"id":5,"type":"chat_ack","type":"ping"})", "duplicate field `type` at line 1 column 32"},
      // The record as a whole.
      {"5",
       "invalid type: integer `5`, expected internally tagged enum Control at line 1 column 1"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum Control at line 1 column 6"},
      // Fields: missing, repeated, wrong types, out of range.
      {R"({"type":"chat_ack"})", "missing field `id` at line 1 column 19"},
      {R"({"type":"chat_ack","id":"a","id":"b"})", "duplicate field `id` at line 1 column 32"},
      {R"({"type":"chat_ack","id":null})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"type":"chat","id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"type":"chat","id":"a","body":"b","created_at":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 51"},
      {R"({"type":"chat","id":"a","body":"b","created_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 67"},
      {R"({"type":"offer","id":"t","name":"n","size":-1,"sha256":"h","created_at":9,"retry":false})",
       "invalid value: integer `-1`, expected u64 at line 1 column 45"},
      {R"({"type":"offer","id":"t","name":"n","size":1e3,"sha256":"h","created_at":9,"retry":false})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 46"},
      {R"({"type":"offer","id":"t","name":"n","size":1,"sha256":"h","created_at":9})",
       "missing field `retry` at line 1 column 73"},
      {R"({"type":"offer","id":"t","name":"n","size":1,"sha256":"h","created_at":9,"retry":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 82"},
      {R"({"type":"transfer_state","id":"t","status":"Paused","offset":0})",
       "unknown variant `Paused`, expected one of `offered`, `awaiting_accept`, `transferring`, "
       "`paused`, `completed`, `rejected`, `cancelled`, `failed` at line 1 column 51"},
      {R"({"type":"hello","device":{"id":"d","name":"n"}})",
       "missing field `platform` at line 1 column 46"},
      {R"({"type":"hello","device":"d"})",
       "invalid type: string \"d\", expected struct Device at line 1 column 28"},
      // Array forms.
      {"[]", "missing field `type` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(["chat","a","b"])",
       "invalid length 2, expected struct variant Control::Chat with 3 elements at line 1 column "
       "16"},
      {R"(["cancel"])",
       "invalid length 0, expected struct variant Control::Cancel with 1 element at line 1 column "
       "10"},
      {R"(["offer","t"])",
       "invalid length 1, expected struct variant Control::Offer with 6 elements at line 1 column "
       "13"},
      {R"(["transfer_state"])",
       "invalid length 0, expected struct variant Control::TransferState with 3 elements at line 1 "
       "column 18"},
      {R"(["ping",1])", "invalid length 1, expected fewer elements in array at line 1 column 10"},
      {R"(["chat_ack","a","b"])",
       "invalid length 2, expected fewer elements in array at line 1 column 20"},
      // The JSON reader's own messages.
      {R"({"type":"ping","x":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column 146"},
      {R"({"type":"ping"}x)", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The tag is judged as soon as it is read, so {"id":5,"type":"nope"} fails on "nope" at column
  // 21 and the wrongly typed id is never reported. The depth case fails at column 146, the 127th
  // bracket after the 19 characters of {"type":"ping","x":.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// created_at is one below -8'640'000'000'000'000, the lowest time Frame::encode accepts in
// frame_test, yet control(m) copies it unchanged.
TEST(ControlFromMessage, CopiesIdBodyAndTime) {
  const Message m{"123e4567-e89b-42d3-a456-426614174000",
                  kId,
                  Direction::outgoing,
                  "hi \"you\"",
                  -8'640'000'000'000'001,
                  MessageStatus::pending};
  // Only the id, body and created_at carry over; the Message's other fields have no place in a
  // Chat.
  const Control::Chat chat = control(m);
  EXPECT_EQ(chat, (Control::Chat{m.id, m.body, m.created_at}));
  // No date check here: the codec is where a message learns it cannot travel.
  try {
    // Encoding must throw tavorin::Error with the date message; ADD_FAILURE runs only if it
    // returns normally.
    Frame(control(m)).encode();
    ADD_FAILURE() << "encoded an out-of-range chat";
  } catch (const tavorin::Error& e) {
    EXPECT_STREQ(e.what(), "timestamp is outside the supported date range");
  }
}
