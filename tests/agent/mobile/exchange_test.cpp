// The phone's file exchange on a hand-built session: uploads in both
// directions into drafts, limits, multipart shapes, downloads and their ends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/fault.hpp"
#include "agent/http/answers.hpp"
#include "agent/log/logging.hpp"
#include "exchange_support.hpp"
#include "http/support.hpp"
#include "missing_folder.hpp"
#include "protocol/ids.hpp"
#include "runtime/cancellation.hpp"

namespace mobile_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Short names for the two directions used throughout the tests.
const FileDirection kToComputer = FileDirection::to_computer;
const FileDirection kToMobile = FileDirection::to_mobile;

TEST(MobileExchange, RoundTripInBothDirections) {
  Phone phone;
  // The data contains CRLF and a line starting with "--", so only the exact boundary line may end
  // the part.
  const std::string bytes = "phone bytes\r\n--not a delimiter\r\n";
  const Answer sent = phone.send(file_form("report.pdf", bytes));
  ASSERT_EQ(sent.status, 200) << sent.message;
  const std::string id = sent.info->id;
  // 36 characters is the hyphenated UUID text form.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(mobile::to_json(*sent.info), R"({"id":")" + id + R"(","name":"report.pdf","size":)" +
                                             std::to_string(bytes.size()) +
                                             R"(,"direction":"to_computer"})");
  // A file from the phone is saved as "<id>-<name>" in the download folder, so uploads of the same
  // name never collide.
  const fs::path saved = phone.downloads() / (id + "-report.pdf");
  EXPECT_EQ(read_file(saved), bytes);
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_TRUE(phone.drafts().empty());

  // The desktop fetches it back; the phone cannot.
  const Answer received = phone.download(id, kToComputer, std::nullopt);
  EXPECT_EQ(received.status, 200);
  EXPECT_EQ(received.body, bytes);
  EXPECT_EQ(received.length, bytes.size());
  // The direction given must match the file's own; with a mismatched one the id answers 404 even
  // with a valid cookie.
  EXPECT_EQ(phone.download(id, kToMobile, phone.cookie()).status, 404);

  // A staged file stays in the spool under its draft name until the session ends.
  const Answer staged = phone.stage(file_form("for phone.txt", "desk"));
  ASSERT_EQ(staged.status, 200) << staged.message;
  // A staged to_mobile file is never given a final name. It stays in the spool as the draft named
  // from the session's prefix, its id and ".part".
  const fs::path spooled =
      phone.spool() / (".tavorin-mobile-" + kOwnId + "-" + staged.info->id + ".part");
  EXPECT_EQ(read_file(spooled), "desk");
  EXPECT_EQ(mode_of(spooled), 0600u);
  EXPECT_EQ(phone.download(staged.info->id, kToMobile, phone.cookie()).body, "desk");
  EXPECT_EQ(phone.download(staged.info->id, kToComputer, std::nullopt).status, 404);

  // One name twice: two ids, two files.
  const Answer again = phone.send(file_form("report.pdf", "second"));
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.info->id, id);
  EXPECT_EQ(read_file(phone.downloads() / (again.info->id + "-report.pdf")), "second");
  EXPECT_EQ(read_file(saved), bytes);

  // Both views list the files in order.
  {
    auto data = phone.session()->data.try_lock().value();
    const auto view = phone.session()->view(*data);
    // Three entries in the order they were added: the first upload, the staged file, then the
    // second upload.
    ASSERT_EQ(view.files.size(), 3u);
    EXPECT_EQ(view.files[0].id, id);
    EXPECT_EQ(view.files[1].direction, kToMobile);
  }

  // Ending the session deletes the spooled file but leaves the file saved for the computer.
  phone.runtime().run(phone.session()->end());
  EXPECT_FALSE(fs::exists(spooled));
  EXPECT_TRUE(fs::exists(saved));
}

TEST(MobileExchange, Limits) {
  struct Case {
    const char* name;
    std::uint64_t max_file_size;
    std::uint64_t stored;  // bytes of one file already listed
    std::size_t stored_count;
    std::size_t size;
    int status;
    const char* message;
  };
  // The "fills the session" pair puts the session total limit at exactly 2'147'483'648 bytes:
  // 2'147'483'000 already listed plus 648 passes, and 649 gets 413.
  const std::uint64_t cap = mobile::kSizeCap;
  const Case cases[] = {
      {"at the file limit", 100, 0, 0, 100, 200, ""},
      {"one byte over", 100, 0, 0, 101, 413, "mobile file or session size limit exceeded"},
      {"fills the session", cap, 2'147'483'000, 1, 648, 200, ""},
      {"one byte over the session", cap, 2'147'483'000, 1, 649, 413,
       "mobile file or session size limit exceeded"},
      {"an empty file", 100, 0, 0, 0, 200, ""},
      {"a seventeenth file", 100, 0, 16, 0, 413, "mobile file count limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone(c.max_file_size);
    {
      auto data = phone.session()->data.try_lock().value();
      // The entries are pushed straight into the session list as saved files, with no bytes on
      // disk. The first holds `stored` bytes and the rest hold zero, so only the total or the
      // count decides each case.
      for (std::size_t i = 0; i < c.stored_count; ++i) {
        const std::string id = protocol::new_uuid();
        // With 16 entries listed, even an empty seventeenth file is refused with the count
        // message.
        data->files.push_back({id, "x", i == 0 ? c.stored : 0, kToComputer,
                               mobile::FileLocation::saved(phone.downloads() / (id + "-x"))});
      }
    }
    // The route's limit is cap plus 1 << 20 (1'048'576 bytes), so the body limit never decides a
    // case; only the session's own checks do.
    const Answer a = phone.send(file_form("f.bin", std::string(c.size, 'z')), cap + (1 << 20));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message, c.message);
    if (a.info) {
      EXPECT_EQ(a.info->size, c.size);
    }
    // A successful upload adds exactly one entry and a refused one adds none; neither leaves a
    // draft.
    EXPECT_EQ(phone.file_count(), c.stored_count + (c.status == 200));
    EXPECT_TRUE(phone.drafts().empty());
  }
}

// A phone whose every upload fails (a full disk) is answered each time, and
// the log says it once and then sums the rest.
TEST(MobileExchange, FileFailuresAgainAndAgainAreSummedInTheLog) {
  auto lines = std::make_shared<http::test::CapturedLog::Lines>();
  std::optional<logging::Guard> log;
  {
    logging::Options options;
    options.sink = std::make_unique<http::test::CapturedLog>(lines);
    log.emplace(logging::start(std::move(options)));
  }
  files::fault::Scope faults;
  Phone phone;
  constexpr int kUploads = 6;
  // Six ENOSPC write faults are armed, one for each of the six uploads below, so each upload meets
  // one.
  for (int i = 0; i < kUploads; ++i) files::fault::arm({files::fault::Op::write, "", 1, ENOSPC});
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    const Answer a = phone.send(file_form("report.pdf", "phone bytes"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.message, "mobile file transfer I/O failed");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  log.reset();
  std::vector<std::string> warned;
  for (const auto& line : lines->lines)
    if (line.find(" WARN tavorin_agent::mobile: mobile file transfer I/O failed") !=
        std::string::npos)
      warned.push_back(line);
  ASSERT_FALSE(warned.empty());
  // A line a second at most after the first, and every failure counted.
  EXPECT_LE(warned.size(), static_cast<std::size_t>(seconds) + 2);
  EXPECT_TRUE(warned[0].ends_with(" failures=1\n")) << warned[0];
  int failures = 0;
  for (const auto& line : warned) {
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    const auto at = line.find(" failures=");
    // The count follows " failures=", which is 10 characters long, and stoi stops at the newline.
    // The sum over all lines must equal the number of uploads, so no failure is lost or counted
    // twice.
    failures += at == std::string::npos ? 0 : std::stoi(line.substr(at + 10));
  }
  EXPECT_EQ(failures, kUploads);
}

// The file layer failing at each step of an upload from the phone: 500 and no
// draft left. The folder is synced after the file got its name, so a failure
// there still leaves the file saved and listed.
TEST(MobileExchange, FileFailuresAnswer500AndLeaveNoDraft) {
  using files::fault::Op;
  struct Case {
    const char* name;
    Op op;
    bool saved;
  };
  const Case cases[] = {
      {"draft not creatable", Op::create, false},
      {"write fails", Op::write, false},
      {"sync fails", Op::sync, false},
      {"move fails", Op::rename, false},
      {"folder sync fails", Op::sync_dir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fault scope and Phone per case, so an armed fault or a saved file cannot carry into
    // the next case.
    files::fault::Scope faults;
    Phone phone;
    files::fault::arm({c.op, "", 1, EIO});
    const Answer a = phone.send(file_form("report.pdf", "phone bytes"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.message, "mobile file transfer I/O failed");
    EXPECT_TRUE(phone.drafts().empty());
    EXPECT_EQ(phone.file_count(), c.saved ? 1u : 0u);
    std::vector<std::string> saved;
    // Scans the download folder directly, because drafts() leaves out final "<id>-report.pdf"
    // names and so cannot show whether the file was saved.
    for (const auto& entry : fs::directory_iterator(phone.downloads()))
      saved.push_back(entry.path().filename().string());
    EXPECT_EQ(saved.size(), c.saved ? 1u : 0u);
    if (c.saved && saved.size() == 1) {
      EXPECT_TRUE(saved[0].ends_with("-report.pdf")) << saved[0];
      EXPECT_EQ(read_file(phone.downloads() / saved[0]), "phone bytes");
    }
  }
}

// A download folder that went during the session: the default one is made
// again and takes the file; a dangling link or a chosen folder that is not
// there answers 500, its WARN names the folder, and nothing is made for it.
TEST(MobileExchange, UploadsReadyTheDownloadFolderThatWentDuringTheSession) {
  for (const auto& c : missing_folders()) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<http::test::CapturedLog::Lines>();
    std::optional<logging::Guard> log;
    {
      logging::Options options;
      options.sink = std::make_unique<http::test::CapturedLog>(lines);
      log.emplace(logging::start(std::move(options)));
    }
    Phone phone;
    const fs::path data = phone.downloads().parent_path();
    // The session's download folder is replaced after setup, so the folder goes missing during the
    // session and not before it.
    phone.session()->download_dir = c.breaks(data);
    const Answer a = phone.send(file_form("report.pdf", "phone bytes"));
    if (c.made_again) {
      EXPECT_EQ(a.status, 200) << a.message;
      EXPECT_TRUE(a.info);
      if (a.info) {
        EXPECT_EQ(read_file(phone.downloads() / (a.info->id + "-report.pdf")), "phone bytes");
      }
    } else {
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.message, "mobile file transfer I/O failed");
      EXPECT_EQ(phone.file_count(), 0u);
    }
    if (c.absent) {
      // symlink_status is used so that a dangling link still counts as present; the case's path
      // must not exist in any form.
      EXPECT_FALSE(fs::exists(fs::symlink_status(data / c.absent)));
    }
    log.reset();
    const std::vector<std::string> parts = c.logged(data);
    const auto shows = [&](const std::string& line) {
      return std::ranges::all_of(parts,
                                 [&](const auto& p) { return line.find(p) != std::string::npos; });
    };
    // Exactly one captured line holds every expected piece, so the folder is reported once,
    // neither repeated nor left out.
    EXPECT_EQ(std::ranges::count_if(lines->lines, shows), 1);
  }
}

TEST(MobileExchange, MultipartShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t limit;
    int status;
    std::string saved_name;  // on success
  };
  // Built once, so the two limit cases can set the route's limit to its exact size and to one byte
  // less.
  const std::string one_file = file_form("a.txt", "data");
  // In the backslash case the form carries two backslashes and the expected name is safe_name of
  // one, so the quoted filename is unescaped before it is made safe.
  const Case cases[] = {
      {"first field upload", form({part("upload", "a.txt", "x")}), 1 << 20, 400, ""},
      {"file then note", form({part("file", "a.txt", "x"), part("note", std::nullopt, "n")}),
       1 << 20, 400, ""},
      {"no field", form({}), 1 << 20, 400, ""},
      {"field without a name", form({part("", "a.txt", "x")}), 1 << 20, 400, ""},
      {"malformed", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx",
       1 << 20, 400, ""},
      {"over the route's limit", one_file, one_file.size() - 1, 413, ""},
      {"at the route's limit", one_file, one_file.size(), 200, "a.txt"},
      {"no file name", form({part("file", std::nullopt, "x")}), 1 << 20, 200, "download"},
      {"parent folder", file_form("../x", "x"), 1 << 20, 200, protocol::safe_name("../x")},
      {"backslash", file_form("a\\\\b", "x"), 1 << 20, 200, protocol::safe_name("a\\b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone phone;
    const Answer a = phone.send(c.body, c.limit);
    EXPECT_EQ(a.status, c.status) << a.message;
    if (c.status == 400) {
      EXPECT_EQ(a.message, "upload one file at a time");
    }
    if (c.status == 413) {
      EXPECT_EQ(a.message, "mobile file or session size limit exceeded");
    }
    if (a.info) {
      EXPECT_EQ(a.info->name, c.saved_name);
      // The path is rebuilt from the reported name and must sit directly in the download folder,
      // so "../x" cannot climb out.
      const fs::path saved = phone.downloads() / (a.info->id + "-" + c.saved_name);
      EXPECT_TRUE(fs::exists(saved));
      EXPECT_EQ(saved.parent_path(), phone.downloads());
    }
    EXPECT_TRUE(phone.drafts().empty());
  }
  // Not multipart at all: refused before anything, as the framework would.
  Phone phone;
  const Answer plain = phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<Answer> {
    http::Request r = post("x");
    // set replaces the multipart content-type that post() added, so the body is never parsed as a
    // form.
    r.headers.set("content-type", "text/plain");
    Answer a;
    try {
      co_await mobile::upload(*phone.session(), nullptr, kToMobile, r);
    } catch (const http::Rejection& e) {
      a.status = e.status();
    }
    co_return a;
  }));
  EXPECT_EQ(plain.status, 400);
}

TEST(MobileExchange, OnlyTheApprovedBrowserGetsAnything) {
  struct Case {
    const char* name;
    std::string cookie;  // the Cookie header; empty: none
  };
  const Case cases[] = {
      {"no cookie", ""},
      {"made-up token", kCookieName + "=" + std::string(64, 'd')},
      {"real token, other name", "tavorin_mobile_" + std::string(32, 'e') + "=" + kToken},
  };
  Phone phone;
  const Answer staged = phone.stage(file_form("s.txt", "staged"));
  ASSERT_EQ(staged.status, 200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    // Even with no header line, upload() is given a header set and not null, so each case is
    // checked as a phone request and not as a desktop staging.
    if (!c.cookie.empty()) h.add("cookie", c.cookie);
    const Answer up = phone.upload(kToComputer, file_form("x.txt", "x"), h);
    EXPECT_EQ(up.status, 403);
    EXPECT_EQ(up.message, "mobile request rejected");
    const Answer down = phone.download(staged.info->id, kToMobile, h);
    EXPECT_EQ(down.status, 403);
    EXPECT_TRUE(down.body.empty());
  }
  // Only the staged file is listed and the download folder is empty, so none of the refused
  // uploads got in.
  EXPECT_EQ(phone.file_count(), 1u);
  EXPECT_TRUE(phone.drafts().empty());
  EXPECT_TRUE(fs::is_empty(phone.downloads()));

  // A browser only pending: 409 for either direction and for downloads.
  phone.set_pending();
  for (const auto& a : {phone.send(file_form("x", "x")), phone.stage(file_form("x", "x")),
                        phone.download(staged.info->id, kToMobile, phone.cookie())}) {
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.message, "desktop approval is required");
  }
}

// A body that hands out its first `head` bytes, then waits until released.
class GatedBody : public http::BodySource {
 public:
  GatedBody(std::string text, std::size_t head) : text_(std::move(text)), head_(head) {}
  // Serves bytes up to head_. The first read that finds at_ at head_ fulfils `reached` and then
  // suspends on `release`. With head 0 the very first read stops there, and because `reads` counts
  // every call, a count of 0 shows read_some was never called.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    ++reads;
    if (at_ >= head_) {
      reached.set_value_once();
      co_await release.cancelled();
    }
    // Before the gate, a read stops at head_ even when `out` has more room, so the gate is met at
    // exactly head_ bytes.
    const std::size_t end = at_ < head_ ? head_ : text_.size();
    const std::size_t n = std::min(out.size(), end - at_);
    std::copy_n(text_.data() + at_, n, out.data());
    at_ += n;
    co_return n;
  }
  // The whole text's length is declared up front, although the bytes past head_ arrive only after
  // release.
  std::optional<std::uint64_t> declared_length() const override { return text_.size(); }

  // A std::promise throws if set twice; the atomic exchange makes every call after the first a
  // no-op.
  struct Once {
    std::promise<void> promise;
    std::atomic<bool> set = false;
    void set_value_once() {
      if (!set.exchange(true)) promise.set_value();
    }
  } reached;
  runtime::CancellationToken release;
  std::atomic<int> reads = 0;

 private:
  std::string text_;
  std::size_t head_;
  std::size_t at_ = 0;
};

TEST(MobileExchange, OneUploadAtATimeAndTheSessionEndStopsIt) {
  Phone phone;
  // 100'000 payload bytes with the gate at 60'000, so the upload stalls partway with its draft on
  // disk.
  const std::string body = file_form("slow.bin", std::string(100'000, 's'));
  auto gated = std::make_shared<GatedBody>(body, 60'000);
  http::Request slow = post("");
  slow.body = gated;
  for (const auto& [name, value] : phone.cookie()) slow.headers.add(name, value);
  // Spawned with use_future on the runtime's io context, so the upload runs in the background
  // while the test thread drives other calls through run().
  auto running = asio::co_spawn(
      phone.runtime().io(),
      [&]() -> asio::awaitable<int> {
        try {
          co_await mobile::upload(*phone.session(), &slow.headers, kToComputer, slow);
        } catch (const mobile::MobileError& e) {
          co_return e.status();
        }
        co_return 200;
      },
      asio::use_future);
  // Blocks the test thread until the gate is reached, so the draft exists before it is counted.
  gated->reached.promise.get_future().wait();
  ASSERT_EQ(phone.drafts().size(), 1u) << "the draft is being written";

  // A second upload of either direction: 409 at once, its body never read.
  for (const auto direction : {kToComputer, kToMobile}) {
    // With head 0 any read would stop at the gate at once, so a reads count of 0 shows the refusal
    // came before the body was touched.
    auto second = std::make_shared<GatedBody>(file_form("b", "b"), 0);
    const Answer busy = phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<Answer> {
      http::Request r = post("");
      r.body = second;
      Answer a;
      try {
        co_await mobile::upload(*phone.session(), nullptr, direction, r);
      } catch (const mobile::MobileError& e) {
        a.status = e.status();
        a.message = e.message();
      }
      co_return a;
    }));
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.message, "another mobile upload is in progress");
    EXPECT_EQ(second->reads, 0);
  }

  // The end waits for the upload to let go: 410, and no draft when it returns.
  phone.runtime().run(phone.session()->end());
  EXPECT_TRUE(phone.drafts().empty()) << "the end returns after the upload let go";
  EXPECT_TRUE(fs::is_empty(phone.downloads()));
  // Waits at most five seconds, so an upload that never finishes fails the test instead of hanging
  // it.
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get(), 410);
}

TEST(MobileExchange, DownloadsStopAtTheStoredSizeOrShort) {
  Phone phone(1 << 22);
  const std::string bytes(300'000, 'q');  // more than one read piece
  const Answer sent = phone.send(file_form("grow.bin", bytes), 1 << 20);
  ASSERT_EQ(sent.status, 200);
  const fs::path saved = phone.downloads() / (sent.info->id + "-grow.bin");

  // Grown since: exactly the stored size, never a byte more.
  std::ofstream(saved, std::ios::binary | std::ios::app) << std::string(5000, 'G');
  Answer a = phone.download(sent.info->id, kToComputer, std::nullopt);
  // The declared length is the size stored at upload (300'000), not the grown file's 305'000
  // bytes.
  EXPECT_EQ(a.length, bytes.size());
  EXPECT_EQ(a.body, bytes);

  // Shrunk since: the body ends early (the server then closes the connection).
  fs::resize_file(saved, 1000);
  // After truncation the declared length still says 300'000, and only the body, cut at 1000 bytes,
  // shows the shortfall.
  a = phone.download(sent.info->id, kToComputer, std::nullopt);
  EXPECT_EQ(a.length, bytes.size());
  EXPECT_EQ(a.body, bytes.substr(0, 1000));

  // Gone: 500, after its WARN.
  fs::remove(saved);
  // With the file gone the download answers the I/O failure as a 500 MobileError.
  a = phone.download(sent.info->id, kToComputer, std::nullopt);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.message, "mobile file transfer I/O failed");
}

TEST(MobileExchange, TheSessionEndCutsADownloadShort) {
  Phone phone(1 << 22);
  const std::string bytes(2'000'000, 'd');
  const Answer staged = phone.stage(file_form("big.bin", bytes));
  ASSERT_EQ(staged.status, 200);
  const std::size_t got =
      phone.runtime().run(runtime::test::task([&]() -> asio::awaitable<std::size_t> {
        http::Response r = co_await mobile::download(
            *phone.session(), protocol::read_uuid(staged.info->id), kToMobile, nullptr);
        // One piece is read before the cancel, so the stream is under way when the token trips.
        std::size_t n = (co_await r.stream())->size();
        // The session's token is cancelled directly, without end(), from inside the download's own
        // coroutine.
        phone.session()->cancel.cancel();
        while (auto piece = co_await r.stream()) n += piece->size();
        co_return n;
      }));
  EXPECT_LT(got, bytes.size());
  // A download asked for after the end: 410.
  EXPECT_EQ(phone.download(staged.info->id, kToMobile, std::nullopt).status, 410);
}

TEST(MobileExchange, PathIdsInAnyForm) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    bool valid;
  };
  // Hyphenated, upper-case, bare 32 hex digits, braced and "urn:uuid:" forms must all give the
  // same lower-case hyphenated text. Junk, or one digit too many, is a 400 Rejection.
  const Case cases[] = {
      {id, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{" + id + "}", true},
      {"urn:uuid:" + id, true},
      {"x", false},
      {id + "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http::Request r;
    r.params = {{"id", c.text}};
    if (c.valid) {
      EXPECT_EQ(protocol::uuid_to_text(mobile::path_id(r)), id);
    } else {
      try {
        mobile::path_id(r);
        ADD_FAILURE() << "accepted";
      } catch (const http::Rejection& e) {
        EXPECT_EQ(e.status(), 400);
      }
    }
  }
  // An upper-case id finds the stored file.
  Phone phone;
  const Answer staged = phone.stage(file_form("s", "s"));
  std::string upper = staged.info->id;
  // The char is cast to unsigned char first, because std::toupper needs a value that fits unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(phone.download(upper, kToMobile, phone.cookie()).body, "s");
}

TEST(MobileExchange, ReceiptOnlyFromThePageItself) {
  const std::string origin = "http://127.0.0.1:38761";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  // A single "same-origin" Sec-Fetch-Site passes. Any other value, or that header twice, fails
  // even alongside a good referer. A referer passes only as the origin followed by "/"; the bare
  // origin, a longer port, non-ASCII text, or a bad first referer all fail.
  const Case cases[] = {
      {"same-origin", {{"sec-fetch-site", "same-origin"}}, true},
      {"cross-site", {{"sec-fetch-site", "cross-site"}, {"referer", origin + "/"}}, false},
      {"same-site", {{"sec-fetch-site", "same-site"}}, false},
      {"twice",
       {{"sec-fetch-site", "same-origin"},
        {"sec-fetch-site", "same-origin"},
        {"referer", origin + "/"}},
       false},
      {"referer of a page", {{"referer", origin + "/index.html"}}, true},
      {"referer origin and slash", {{"referer", origin + "/"}}, true},
      {"referer origin alone", {{"referer", origin}}, false},
      {"referer of a longer port", {{"referer", origin + "0/"}}, false},
      {"no header", {}, false},
      {"non-ASCII referer", {{"referer", origin + "/\xc3\xa9"}}, false},
      {"second referer is not looked at",
       {{"referer", "http://evil/"}, {"referer", origin + "/"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (const auto& [name, value] : c.headers) h.add(name, value);
    EXPECT_EQ(mobile::same_origin(h, origin), c.allowed);
  }
}

}  // namespace
}  // namespace mobile_test

namespace mobile_test {
namespace {

// Through a real server: what the client reads of a download.
TEST(MobileExchangeOverHttp, TheBodyNeverPassesTheStoredSizeAndAShortOneCloses) {
  // The 1 << 26 file limit admits the 32 << 20 (33'554'432 byte) staged file.
  Phone phone(1 << 26);
  const std::string bytes(300'000, 'q');
  const std::string big(32 << 20, 'B');  // more than the sockets hold
  const Answer small = phone.stage(file_form("small.bin", bytes));
  const Answer large = phone.stage(file_form("large.bin", big));
  ASSERT_EQ(small.status, 200);
  ASSERT_EQ(large.status, 200);
  const fs::path spooled =
      phone.spool() / (".tavorin-mobile-" + kOwnId + "-" + small.info->id + ".part");
  // The route passes the id from the path straight to a to_mobile download with no cookie.
  http::test::TestServer server([&](http::Router& r) {
    r.add("GET", "/f/{id}", [&](http::Request& request) -> asio::awaitable<http::Response> {
      co_return co_await mobile::download(*phone.session(), mobile::path_id(request), kToMobile,
                                          nullptr);
    });
  });
  // Splits a raw response at the first blank line into head and body.
  const auto head_and_body = [](const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    return std::pair(raw.substr(0, end), raw.substr(end + 4));
  };

  {
    // Grown since: exactly the stored size, and the connection stays in step.
    std::ofstream(spooled, std::ios::binary | std::ios::app) << std::string(70'000, 'G');
    http::test::Client client(server.port());
    client.send(server.raw("GET", "/f/" + small.info->id));
    const auto first = client.read();
    EXPECT_EQ(first.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(first.body, bytes);
    // A second request on the same connection parses only if the first body stopped exactly at
    // Content-Length, even though the file has since grown by 70'000 bytes.
    client.send(server.raw("GET", "/f/" + small.info->id));
    EXPECT_EQ(client.read().body, bytes);
  }
  {
    // Shrunk since: a short body, and the server closes.
    fs::resize_file(spooled, 1000);
    http::test::Client client(server.port());
    client.send(server.raw("GET", "/f/" + small.info->id));
    // Asks for 10'000 bytes more than declared. The body stops at 1000 bytes, and the server then
    // closes instead of sending more.
    const auto [head, body] = head_and_body(client.read_bytes(bytes.size() + 10'000));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size())), std::string::npos);
    EXPECT_EQ(body, bytes.substr(0, 1000));
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // The session ends while the body streams: it stops short, and the server closes.
    http::test::Client client(server.port());
    client.send(server.raw("GET", "/f/" + large.info->id));
    // 100'000 bytes are read first, so the body is already streaming when the session's token is
    // cancelled.
    const std::string start = client.read_bytes(100'000);
    phone.session()->cancel.cancel();
    const auto [head, body] = head_and_body(start + client.read_bytes(big.size() + 10'000));
    EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
    EXPECT_LT(body.size(), big.size());
    EXPECT_TRUE(client.closed_by_server());
  }
}

}  // namespace
}  // namespace mobile_test
