// The streaming multipart reader over bodies as browsers and curl send them,
// fed whole, split at every offset into two reads, and byte by byte.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/http/multipart.hpp"

namespace http {
namespace {

using Kind = MultipartError::Kind;

// One part as the test sees it. A name or filename is absent when the part's headers lack it, and
// `data` is every piece joined.
struct Field {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::string data;
  bool operator==(const Field&) const = default;
};

// The result of reading a whole body. Fields read before an error are kept alongside the error's
// kind and message, and `empty_piece` records whether the reader ever handed out an empty piece.
struct Outcome {
  std::vector<Field> fields;
  std::optional<Kind> error;
  std::string message;
  bool empty_piece = false;
  bool operator==(const Outcome& o) const {
    return fields == o.fields && error == o.error && message == o.message &&
           empty_piece == o.empty_piece;
  }
};

// Every field of the body, or the reader's error.
asio::awaitable<Outcome> drain(MultipartReader& reader) {
  // Reads parts until `next_field` yields none, and within each part reads pieces until
  // `next_piece` yields none.
  Outcome outcome;
  try {
    while (auto field = co_await reader.next_field()) {
      Field f{field->name, field->filename, ""};
      while (auto piece = co_await reader.next_piece()) {
        // Sticky flag: once an empty piece is seen it stays set, and `describe` shows it.
        outcome.empty_piece = outcome.empty_piece || piece->empty();
        f.data += *piece;
      }
      outcome.fields.push_back(std::move(f));
    }
  } catch (const MultipartError& e) {
    outcome.error = e.kind();
    outcome.message = e.message();
  }
  co_return outcome;
}

// The body as a client's sends: reads end where a send ends, and `ready`
// tells what is left of the current send.
struct Sends {
  // Each string is one client send. `next` is the index of the current send and `offset` the bytes
  // already read from it.
  std::vector<std::string> sends;
  std::size_t next = 0;
  std::size_t offset = 0;

  // Skips used-up sends, returns 0 once all are read, and never copies across a send's end. For
  // example, with sends {"ab","c"} and an 8-byte buffer, it returns 2, then 1, then 0.
  asio::awaitable<std::size_t> read(std::span<char> out) {
    while (next < sends.size() && offset == sends[next].size()) {
      ++next;
      offset = 0;
    }
    if (next == sends.size()) co_return 0;
    const std::size_t n = std::min(out.size(), sends[next].size() - offset);
    std::copy_n(sends[next].data() + offset, n, out.data());
    offset += n;
    co_return n;
  }
  // What is still unread in the current send. It is 0 when the current send is used up, even if
  // later sends remain, until the next read advances.
  std::size_t ready() const { return next < sends.size() ? sends[next].size() - offset : 0; }
};

// The reader's read callback refers to `sends`, which lives in this coroutine frame and outlives
// the reader.
asio::awaitable<Outcome> read_all(std::string boundary, std::vector<std::string> reads) {
  Sends sends{std::move(reads)};
  MultipartReader reader(boundary, [&](std::span<char> out) { return sends.read(out); });
  co_return co_await drain(reader);
}

// Runs the read on its own io_context until done. `future.get` returns the outcome or rethrows any
// exception other than a MultipartError.
Outcome parse(const std::string& boundary, std::vector<std::string> reads) {
  asio::io_context io;
  auto future = asio::co_spawn(io, read_all(boundary, std::move(reads)), asio::use_future);
  io.run();
  return future.get();
}

// Delimiter line, disposition header, optional extra headers, blank line, data, then the CRLF that
// belongs to the next delimiter.
std::string part(const std::string& boundary, const std::string& disposition,
                 const std::string& data, const std::string& extra_headers = "") {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n" + extra_headers +
         "\r\n" + data + "\r\n";
}

// Outcome of a body read without error.
Outcome fields(std::vector<Field> f) {
  Outcome o;
  o.fields = std::move(f);
  return o;
}

// Outcome of a body that fails with `kind` and `message` and yields no field.
Outcome failed(Kind kind, const char* message) {
  Outcome o;
  o.error = kind;
  o.message = message;
  return o;
}

struct Case {
  std::string label;
  std::string boundary;
  std::string body;
  Outcome expected;
};

// Quoted names keep `%22` as it is but resolve backslash escapes. `filename*` is not read, and
// parameter names match in any case. Invalid UTF-8 in a name becomes U+FFFD. Blanks after a
// delimiter are allowed. A body ending anywhere before the closing delimiter is truncated.
std::vector<Case> cases() {
  const std::string chrome = "----WebKitFormBoundaryq8XTvRDm2K7yLhBa";
  const std::string curl = "------------------------d74496d66958873e";
  const std::string b = "XyZ";
  const Outcome truncated = failed(Kind::malformed, kMultipartTruncated);
  return {
      {"Chromium: raw UTF-8 name, quote as %22 kept", chrome,
       part(chrome, "form-data; name=\"file\"; filename=\"R\u00e9sum\u00e9 %22final%22.pdf\"",
            "%PDF\r\n--not a delimiter\r\n", "Content-Type: application/pdf\r\n") +
           "--" + chrome + "--\r\n",
       fields({{"file", "R\u00e9sum\u00e9 %22final%22.pdf", "%PDF\r\n--not a delimiter\r\n"}})},
      {"curl: escaped quote and backslash, preamble and epilogue", curl,
       "preamble to ignore\r\n" +
           part(curl, R"(form-data; name="file"; filename="a\"b\\c.txt")", "hello") + "--" + curl +
           "--\r\nepilogue to ignore",
       fields({{"file", "a\"b\\c.txt", "hello"}})},
      {"boundary text inside the data without a line break before it", b,
       part(b, "form-data; name=\"file\"", "x--XyZ y--XyZ--") + "--" + b + "--",
       fields({{"file", std::nullopt, "x--XyZ y--XyZ--"}})},
      {"data ending in a line break and a dash", b,
       part(b, "form-data; name=\"file\"; filename=\"f\"", "abc\r\n-") + "--" + b + "--",
       fields({{"file", "f", "abc\r\n-"}})},
      {"empty part, then a second part, no line break after the close", b,
       part(b, "form-data; name=\"file\"; filename=\"\"", "") +
           part(b, "form-data; name=\"note\"", "second") + "--" + b + "--",
       fields({{"file", "", ""}, {"note", std::nullopt, "second"}})},
      {"boundary of a quoted parameter, with a colon and a blank", "a:b c",
       part("a:b c", "form-data; name=\"file\"", "x--a:b d") + "--a:b c--",
       fields({{"file", std::nullopt, "x--a:b d"}})},
      {"closing delimiter first: no field", b, "--" + b + "--\r\n", fields({})},
      {"part without a name, and filename* not read", b,
       part(b, "form-data; filename*=UTF-8''x.txt", "d") +
           part(b, "form-data; filename*=UTF-8''y; FILENAME=z; Name=file", "e") + "--" + b + "--",
       fields({{std::nullopt, std::nullopt, "d"}, {"file", "z", "e"}})},
      {"invalid UTF-8 in a file name", b,
       part(b, "form-data; name=\"file\"; filename=\"a\xff.txt\"", "d") + "--" + b + "--",
       fields({{"file", "a\uFFFD.txt", "d"}})},
      {"no header at all, blanks after the delimiter", b,
       "--" + b + " \t\r\n\r\ndata\r\n--" + b + "--",
       fields({{std::nullopt, std::nullopt, "data"}})},
      {"body ends inside the data", b, part(b, "form-data; name=\"file\"", "abc").substr(0, 60),
       truncated},
      {"body ends inside the headers", b, "--" + b + "\r\nContent-Disposition: form", truncated},
      {"body ends before any delimiter", b, "just a preamble --XyZ", truncated},
      {"empty body", b, "", truncated},
      {"garbage after a delimiter", b, "--" + b + "x\r\n\r\n",
       failed(Kind::malformed, kMultipartMalformed)},
      {"header line without a colon", b, "--" + b + "\r\nno colon here\r\n\r\nd\r\n--" + b + "--",
       failed(Kind::malformed, kMultipartMalformed)},
      {"unterminated quoted name", b,
       "--" + b + "\r\nContent-Disposition: form-data; name=\"file\r\n\r\nd\r\n--" + b + "--",
       failed(Kind::malformed, kMultipartMalformed)},
  };
}

std::string describe(const Outcome& o) {
  std::string out;
  for (const auto& f : o.fields)
    out +=
        "[" + f.name.value_or("<none>") + "|" + f.filename.value_or("<none>") + "|" + f.data + "]";
  if (o.error) out += " error: " + o.message;
  if (o.empty_piece) out += " (an empty piece)";
  return out;
}

// Each case is read whole, split into two non-empty sends at every offset from 1 to size-1, and
// one byte per send. All must give the expected outcome.
TEST(Multipart, SameFieldsWhateverTheReadSizes) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(parse(c.boundary, {c.body})), describe(c.expected));
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      const auto split = parse(c.boundary, {c.body.substr(0, cut), c.body.substr(cut)});
      // ASSERT stops at the first failing cut, so one bad case does not flood the output with
      // every offset.
      ASSERT_EQ(describe(split), describe(c.expected)) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(describe(parse(c.boundary, bytes)), describe(c.expected)) << "byte by byte";
  }
}

// An 11 MiB part sent as a 3 MiB send and then the rest. The piece sizes show how much the reader
// gathers before handing data out.
TEST(Multipart, LargePiecesGatherOnlyWhatHasArrived) {
  constexpr std::size_t kMiB = 1'048'576;
  const std::string boundary = "b0undary";
  const std::string head = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  std::string data(11 * kMiB, '\0');
  // A byte pattern that changes along the data, so a lost, repeated or misplaced piece changes
  // `got`.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  const std::string body = head + data + "\r\n--b0undary--\r\n";
  // Held back from a piece: a tail that may begin the delimiter.
  const std::size_t held = std::string("\r\n--b0undary").size() - 1;
  struct Case {
    std::string label;
    std::size_t limit;
    bool recycle;
    std::size_t first;    // the first piece: all of the first send that may be data
    std::size_t largest;  // no piece is larger
  };
  // The first piece with a larger limit should be all data of the first send except the held tail.
  // A `first` of 0 leaves it unchecked.
  const std::size_t first_send = 3 * kMiB;
  const std::vector<Case> cases = {
      {"default", kMultipartPiece, false, 0, kMultipartPiece + 64 * 1024 + held + 1},
      // Large pieces are read in steps of an eighth of the limit.
      {"4 MiB", 4 * kMiB, false, first_send - head.size() - held, 4 * kMiB + kMiB / 2 + held + 1},
      {"4 MiB, pieces handed back", 4 * kMiB, true, first_send - head.size() - held,
       4 * kMiB + kMiB / 2 + held + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sends sends{{body.substr(0, first_send), body.substr(first_send)}};
    // Besides the read callback, the reader gets a piece limit and `ready`, which tells it how
    // much of the current send has arrived.
    MultipartReader reader(
        boundary, [&](std::span<char> out) { return sends.read(out); }, c.limit,
        [&] { return sends.ready(); });
    std::vector<std::size_t> sizes;
    std::string got;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const bool field = (co_await reader.next_field()).has_value();
          EXPECT_TRUE(field);
          while (auto piece = co_await reader.next_piece()) {
            sizes.push_back(piece->size());
            got += *piece;
            // Handing each piece's buffer back must not change the data or the sizes.
            if (c.recycle) reader.recycle(std::move(*piece));
          }
          // The closing delimiter follows the part, so no second field comes.
          const bool second = (co_await reader.next_field()).has_value();
          EXPECT_FALSE(second);
        },
        asio::detached);
    io.run();
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print 11 MiB twice.
    EXPECT_TRUE(got == data);
    ASSERT_GT(sizes.size(), 2u);
    if (c.first) {
      EXPECT_EQ(sizes.front(), c.first);
    }
    // Every piece but the last waited for at least the usual size.
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], kMultipartPiece) << i;
    // The largest piece may pass the limit by one read step plus the held tail: 512 KiB and 11
    // bytes for the 4 MiB limit.
    EXPECT_LT(*std::max_element(sizes.begin(), sizes.end()), c.largest);
    if (c.limit > kMultipartPiece) {
      // With a 4 MiB limit, 11 MiB of data comes in at most five pieces.
      EXPECT_LE(sizes.size(), 5u);
    }
  }
}

TEST(Multipart, PartHeadersAreLimitedTo16KiB) {
  const std::string b = "XyZ";
  const auto with_headers = [&](std::size_t filler) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\nX-Filler: " +
           std::string(filler, 'f') + "\r\n\r\nd\r\n--" + b + "--";
  };
  // The header block (its blank line included) counted from after the delimiter's line.
  const std::size_t fixed =
      std::string("Content-Disposition: form-data; name=\"file\"\r\nX-Filler: \r\n\r\n").size();
  // Filler sized so the header block is exactly `kMultipartHeaderLimit` bytes. The next body is
  // one byte longer.
  const auto at_limit = with_headers(kMultipartHeaderLimit - fixed);
  const auto over = with_headers(kMultipartHeaderLimit - fixed + 1);
  // Sends of 1 MiB, 1000 and 7 bytes, so the limit holds wherever the header block is split across
  // reads.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const auto reads = [&](const std::string& body) {
      std::vector<std::string> out;
      // Cuts the body into sends of `piece` bytes; the last may be shorter.
      for (std::size_t i = 0; i < body.size(); i += piece) out.push_back(body.substr(i, piece));
      return out;
    };
    const auto fine = parse(b, reads(at_limit));
    ASSERT_EQ(fine.fields.size(), 1u);
    EXPECT_EQ(fine.fields[0].data, "d");
    const auto refused = parse(b, reads(over));
    EXPECT_EQ(refused.error, Kind::too_large);
    EXPECT_EQ(refused.message, kMultipartHeadersTooLarge);
  }
}

// The router's body limit is counted as the body streams and surfaces as the
// reader's own error, so an upload answers it like any other refusal.
TEST(Multipart, TheRequestBodyLimitIsAReaderError) {
  const std::string b = "XyZ";
  const std::string body =
      part(b, "form-data; name=\"file\"", std::string(200, 'd')) + "--" + b + "--";
  // One limit below the body's size and one equal to it. The equal limit must pass, so the count
  // is of body bytes only.
  for (const std::uint64_t limit : {std::uint64_t{100}, std::uint64_t{body.size()}}) {
    SCOPED_TRACE(limit);
    Request request;
    request.body = text_body(body);
    request.body_limit = limit;
    asio::io_context io;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Outcome> {
          // This reader reads the request's body and counts it against the request's `body_limit`.
          MultipartReader reader(b, request);
          co_return co_await drain(reader);
        },
        asio::use_future);
    io.run();
    const auto outcome = future.get();
    // Only the limit below the body's size yields the reader's too-large error with its own
    // message.
    if (limit < body.size()) {
      EXPECT_EQ(outcome.error, Kind::too_large);
      EXPECT_EQ(outcome.message, kMultipartTooLarge);
    } else {
      EXPECT_EQ(describe(outcome),
                describe(fields({{"file", std::nullopt, std::string(200, 'd')}})));
    }
  }
}

// The boundary parameter's name matches in any case and a quoted value is unquoted. A missing,
// empty or unterminated value gives none, as does any type other than multipart/form-data, whose
// name matches in any case.
TEST(Multipart, BoundaryOfTheContentType) {
  struct Row {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const std::vector<Row> rows = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
      {"Multipart/Form-Data;boundary=\"a:b c\"", "a:b c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x", "x"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(form_boundary(r.content_type), r.boundary) << r.content_type;
}

}  // namespace
}  // namespace http
