/*
 * Tests how protocol records are written to and read from JSON. Each record kind's exact output
 * text is compared with a fixed string. Reading is checked by round trips and by tolerance of
 * whitespace, member order, unknown members and the array form. A table of bad inputs is matched
 * against the start of each error message. Error positions and category, and the order and text of
 * the status enumerations, are checked separately.
 */
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace protocol;

namespace {

// The 64-character id used as device and peer id in every record below.
const std::string kId(64, 'a');
const std::string kUuid = "123e4567-e89b-42d3-a456-426614174000";

// A paused incoming transfer that stresses the writer: a non-ASCII name, a size of 2^64−1 (the
// largest u64), both optionals empty and a negative creation time. Several Failures cases find and
// replace substrings of its text, so changing these values breaks them.
Transfer sample_transfer() {
  return Transfer{kUuid,
                  kId,
                  Direction::incoming,
                  "r\xC3\xA9sum\xC3\xA9.pdf",
                  18446744073709551615ULL,
                  std::string(64, 'f'),
                  1048576,
                  TransferStatus::paused,
                  std::nullopt,
                  std::nullopt,
                  -1};
}

// Turns a read into a string, either the thrown json::Error message or "no error", so that failing
// and succeeding inputs fit in one table.
template <class T>
std::string read_error(std::string_view text) {
  try {
    from_json<T>(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(RecordsWrite, GoldenTexts) {
  EXPECT_EQ(
      to_json(Device{kId, "a\"b\\c/\x7f\n\x1f", "linux"}),
      "{\"id\":\"" + kId + "\",\"name\":\"a\\\"b\\\\c/\x7f\\n\\u001f\",\"platform\":\"linux\"}");
  // An empty error is written as null, but an empty failure_kind leaves its member out entirely.
  // Non-ASCII bytes in the name are written unescaped.
  EXPECT_EQ(
      to_json(sample_transfer()),
      "{\"id\":\"" + kUuid + "\",\"peer_id\":\"" + kId +
          "\",\"direction\":\"incoming\",\"name\":\"résumé.pdf\",\"size\":18446744073709551615,"
          "\"sha256\":\"" +
          std::string(64, 'f') +
          "\",\"offset\":1048576,\"status\":\"paused\",\"error\":null,\"created_at\":-1}");
  Transfer failed = sample_transfer();
  failed.status = TransferStatus::failed;
  failed.failure_kind = TransferFailureKind::source_unavailable;
  failed.error = "gone";
  // Once set, failure_kind sits between status and error; only that tail of the text is compared.
  EXPECT_NE(to_json(failed).find(
                "\"status\":\"failed\",\"failure_kind\":\"source_unavailable\",\"error\":\"gone\","
                "\"created_at\":-1}"),
            std::string::npos);
  EXPECT_EQ(to_json(Trust{Device{kId, "n", "p"}, std::string(64, 'b'), 3, true}),
            "{\"device\":{\"id\":\"" + kId + "\",\"name\":\"n\",\"platform\":\"p\"},\"key\":\"" +
                std::string(64, 'b') + "\",\"epoch\":3,\"revoked\":true}");
  EXPECT_EQ(
      to_json(Peer{kId, "n", "unknown", {"10.0.0.1", "fe80::1"}, 38762, true, false}),
      "{\"id\":\"" + kId +
          "\",\"name\":\"n\",\"platform\":\"unknown\",\"addresses\":[\"10.0.0.1\",\"fe80::1\"],"
          "\"port\":38762,\"online\":true,\"paired\":false}");
  EXPECT_EQ(to_json(Pairing{kUuid, kId, "p", "01234 56789", true, false, 5}),
            "{\"id\":\"" + kUuid + "\",\"peer_id\":\"" + kId +
                "\",\"peer_name\":\"p\",\"code\":\"01234 56789\",\"local_confirmed\":true,"
                "\"remote_confirmed\":false,\"expires_at\":5}");
  // A size above the 32-bit signed range is written in full.
  EXPECT_EQ(to_json(Settings{"/home/u/Downloads", 2147483648}),
            R"({"download_dir":"/home/u/Downloads","max_file_size":2147483648})");
  // A list is written as comma-separated objects with no spaces, and an empty one as [].
  EXPECT_EQ(to_json_list(std::vector<Message>{}), "[]");
  EXPECT_EQ(to_json_list(std::vector<Settings>{{"a", 1}, {"b", 2}}),
            R"([{"download_dir":"a","max_file_size":1},{"download_dir":"b","max_file_size":2}])");
}

TEST(RecordsRead, RoundTripAndTolerance) {
  const Transfer t = sample_transfer();
  EXPECT_EQ(from_json<Transfer>(to_json(t)), t);
  Transfer f = t;
  f.failure_kind = TransferFailureKind::source_unavailable;
  f.error = "x";
  EXPECT_EQ(from_json<Transfer>(to_json(f)), f);
  const Message m{kUuid, kId, Direction::outgoing, "hi\n", 5, MessageStatus::sending};
  EXPECT_EQ(from_json<Message>(to_json(m)), m);
  const Trust tr{Device{kId, "n", "p"}, std::string(64, 'b'), 2, false};
  EXPECT_EQ(from_json<Trust>(to_json(tr)), tr);
  // Whitespace around tokens, reversed member order and an unknown member are all accepted. Here
  // the unknown member is "ID", which differs from a known key only by case, and its nested value
  // is skipped.
  EXPECT_EQ(from_json<Settings>(" \t\r\n{ \"max_file_size\" : 7 , \"download_dir\" : \"d\" , "
                                "\"ID\": [[{\"deep\": [1, {}]}]] }\n"),
            (Settings{"d", 7}));
  // Optional members: absent, null, missing entirely all read as absent.
  std::string text = to_json(t);
  // 13 is the length of "error":null, including its comma, so the member vanishes without leaving
  // a stray comma.
  const auto without_error = text.replace(text.find("\"error\":null,"), 13, "");
  const Transfer a = from_json<Transfer>(without_error);
  EXPECT_FALSE(a.error);
  EXPECT_FALSE(a.failure_kind);
  std::string with_null_kind = to_json(t);
  // The null failure_kind is inserted just before the error key, so the object stays well formed.
  with_null_kind.insert(with_null_kind.find("\"error\""), "\"failure_kind\":null,");
  EXPECT_FALSE(from_json<Transfer>(with_null_kind).failure_kind);
  // The array form of a record is read too.
  EXPECT_EQ(from_json<Device>("[\"i\",\"n\",\"p\"]"), (Device{"i", "n", "p"}));
}

TEST(RecordsRead, Failures) {
  const std::string t = to_json(sample_transfer());
  // Cutting just before created_at and closing the brace keeps every member but the last one.
  const std::string without_created = t.substr(0, t.find(",\"created_at\"")) + "}";
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    std::string message;
  } cases[] = {
      {read_error<Transfer>, "{}", "missing field `id` at line 1 column 2"},
      {read_error<Transfer>, without_created, "missing field `created_at`"},
      {read_error<Device>, R"({"id":"a","id":"a","name":"n","platform":"p"})",
       "duplicate field `id` at line 1 column 14"},
      {read_error<Transfer>, R"({"error":null,"error":null})", "duplicate field `error`"},
      {read_error<Device>, R"({"ID":"a","name":"n","platform":"p"})", "missing field `id`"},
      // A wrong type in a later member is reported before the missing key.
      {read_error<Device>, R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {read_error<Device>, R"({"id":null,"name":"n","platform":"p"})",
       "invalid type: null, expected a string"},
      {read_error<Device>, "[]", "invalid length 0, expected struct Device with 3 elements"},
      {read_error<Device>, "\"x\"", "invalid type: string \"x\", expected struct Device"},
      {read_error<Message>, "5", "invalid type: integer `5`, expected struct Message"},
      {read_error<Settings>, "null", "invalid type: null, expected struct Settings"},
      {read_error<Trust>, "[1]", "invalid type: integer `1`, expected struct Device"},
      {read_error<Transfer>, std::string(t).replace(t.find("\"paused\""), 8, "\"Paused\""),
       "unknown variant `Paused`, expected one of `offered`, `awaiting_accept`, `transferring`, "
       "`paused`, `completed`, `rejected`, `cancelled`, `failed`"},
      // A damaged value is quoted with its controls escaped, never raw.
      {read_error<Transfer>,
       std::string(t).replace(t.find("\"incoming\""), 10, "\"\\u001b[2J\\u202ein\""),
       "unknown variant `\\u{1b}[2J\\u{202e}in`, expected `incoming` or `outgoing`"},
      {read_error<Transfer>, std::string(t).replace(t.find("\"incoming\""), 10, "\"sideways\""),
       "unknown variant `sideways`, expected `incoming` or `outgoing`"},
      {read_error<Transfer>,
       std::string(t).replace(t.find("\"error\""), 0, "\"failure_kind\":\"disk\","),
       "unknown variant `disk`, expected `source_unavailable`"},
      {read_error<Transfer>,
       std::string(t).replace(t.find("18446744073709551615"), 20, "18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {read_error<Transfer>, std::string(t).replace(t.find("18446744073709551615"), 20, "-1"),
       "invalid value: integer `-1`, expected u64"},
      {read_error<Transfer>, std::string(t).replace(t.find("18446744073709551615"), 20, "1.0"),
       "invalid type: floating point `1.0`, expected u64"},
      {read_error<Transfer>, std::string(t).replace(t.find("18446744073709551615"), 20, "1e3"),
       "invalid type: floating point `1e3`, expected u64"},
      {read_error<Settings>, R"({"download_dir":"d","max_file_size":1}x)", "trailing characters"},
      {read_error<Settings>, "{\"download_dir\":\"d\",\"max_file_size\":1}\n", "no error"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    // Only a prefix is compared, so cases without a position need not spell out the " at line …
    // column …" tail. The input is printed with a failure so that its row can be found.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.text;
  }
}

TEST(RecordsRead, ErrorsCarryPositions) {
  try {
    from_json<Settings>("{\"download_dir\":\"d\",\n \"max_file_size\": true}");
    FAIL();
  } catch (const json::Error& e) {
    EXPECT_STREQ(e.what(), "invalid type: boolean `true`, expected u64 at line 2 column 22");
    // A value of the wrong type falls in the data category, not the syntax category.
    EXPECT_EQ(e.category(), json::Category::data);
  }
}

TEST(Enumerations, DeclaredOrderAndTexts) {
  // The enumerations compare in declaration order, and is_open separates paused from completed.
  EXPECT_LT(TransferStatus::paused, TransferStatus::completed);
  EXPECT_TRUE(is_open(TransferStatus::paused));
  EXPECT_FALSE(is_open(TransferStatus::completed));
  EXPECT_LT(MessageStatus::sending, MessageStatus::pending);
  EXPECT_EQ(to_string(TransferStatus::awaiting_accept), "awaiting_accept");
  EXPECT_EQ(transfer_status_from("cancelled"), TransferStatus::cancelled);
  // Parsing from text is case-sensitive, and an unknown spelling yields an empty result rather
  // than an exception.
  EXPECT_FALSE(transfer_status_from("Cancelled"));
}
