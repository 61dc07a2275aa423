/*
 * Builds multipart request bodies and a Phone fixture: a temporary data folder with spool and
 * download subfolders, a store and trust registry, a state, and a session already in the approved
 * phase that the state points at. Upload and download run the real mobile handlers inside a
 * coroutine on the test runtime. They turn a MobileError (and, for uploads, an http::Rejection)
 * into an Answer instead of letting it escape. drafts() finds leftover draft files by scanning
 * both folders and leaving out the paths the session still lists as temporary, so staged files are
 * not counted. The destructor shuts the runtime down with the store before the session and state
 * are dropped.
 */
#include "exchange_support.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "agent/http/answers.hpp"
#include "protocol/ids.hpp"

namespace mobile_test {

std::string part(const std::string& name, std::optional<std::string> filename,
                 const std::string& data) {
  // Each part starts with "--" plus the boundary and ends with CRLF, so parts can be joined
  // directly and form() can append the closing line after the last one.
  std::string out = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) out += "; filename=\"" + *filename + "\"";
  return out + "\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

std::string form(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  // The closing delimiter is the boundary followed by "--". With no parts the body is only that
  // line, which MultipartShapes expects to be refused with 400.
  return out + "--" + kBoundary + "--\r\n";
}

http::Request post(std::string body, std::uint64_t limit,
                   std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "POST";
  r.target = "/mobile/files";
  r.headers.add("content-type", "multipart/form-data; boundary=" + kBoundary);
  // Extra headers are added after content-type, so a caller can repeat a header here but cannot
  // replace content-type.
  for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
  r.body = http::text_body(std::move(body));
  // body_limit is the route's cap on the body. MultipartShapes sets it to the exact form size or
  // one byte less to get success or 413.
  r.body_limit = limit;
  return r;
}

Phone::Phone(std::uint64_t max_file_size) {
  fs::create_directories(spool());
  fs::create_directories(downloads());
  // The database file lives inside the temporary folder, so each Phone has its own store, removed
  // along with the folder.
  auto db = store::Store::open(dir_.path() / "tavorin.sqlite3");
  auto registry = mobile_trust::Registry::open(db, kOwnId);
  state_ = state::State::create({
      .store = std::move(db),
      .device = {kOwnId, "Own device", "linux"},
      .private_key = std::vector<std::uint8_t>(32, 7),
      .token = std::string(64, 'f'),
      .data_dir = dir_.path(),
      .settings = {downloads().string(), max_file_size},
      .http_port = 38761,
      .tcp_port = 38762,
      .registry = std::move(registry),
      .timing = {},
  });
  // store_closed_ is declared before runtime_, state_ and session_, so it is destroyed after them.
  // dir_ goes last, so the folder outlives everything that uses it.
  store_closed_.watch(state_->store.watch(), "the store");
  session_ = std::make_shared<mobile::Session>();
  auto& s = *session_;
  s.host = "10.77.0.1:40000";
  s.origin = "http://" + s.host;
  s.url = s.origin + "/mobile/#" + std::string(32, 'a');
  s.cookie = kCookieName;
  s.registry = state_->registry;
  s.spool_dir = spool();
  s.data_dir = dir_.path();
  s.download_dir = downloads();
  // The prefix carries the own device id, matching the spool names the tests build as the prefix,
  // the file id and ".part".
  s.draft_prefix = ".tavorin-mobile-" + kOwnId + "-";
  // The expiry is 600'000 ms, ten minutes after now on the protocol clock, and the deadline is an
  // hour away on the mobile clock, so neither lapses during a test.
  s.expires_at = protocol::now_ms() + 600'000;
  s.deadline = mobile::Clock::now() + std::chrono::hours(1);
  s.max_file_size = max_file_size;
  // The browser is put straight into the approved phase with kToken, the token that cookie()
  // sends, so send() passes the browser check without any pairing steps.
  s.data.try_lock().value()->phase.value =
      mobile::Phase::Approved{mobile::Browser{kToken, "123456", "Browser", std::nullopt}};
  *state_->mobile.try_lock().value() = session_;
}

Phone::~Phone() {
  // The runtime is shut down against the store before the session and state are released.
  runtime_.shutdown(state_->store);
  session_.reset();
  state_.reset();
}

http::Headers Phone::cookie() const {
  http::Headers h;
  h.add("cookie", kCookieName + "=" + kToken);
  return h;
}

void Phone::set_pending() {
  // Swaps the approved phase for a pending one with the same browser token, so later calls meet
  // the approval check and not the token check.
  session_->data.try_lock().value()->phase.value =
      mobile::Phase::Pending{mobile::Browser{kToken, "123456", "Browser", std::nullopt}};
}

void Phone::remember(const std::string& record_id) {
  auto data = session_->data.try_lock().value();
  // std::get throws if the phase is no longer Approved, so this must run before set_pending.
  auto& approved = std::get<mobile::Phase::Approved>(data->phase.value);
  approved.browser.remembered =
      mobile::RememberedCredential{{record_id, "Browser", 1, 1, 1}, std::string(64, 'e')};
}

Answer Phone::upload(FileDirection direction, const std::string& body,
                     std::optional<http::Headers> cookie, std::uint64_t limit) {
  // The lambda captures by reference. run() returns the task's Answer, so it has finished before
  // the captured locals go away.
  return runtime_.run(runtime::test::task([&]() -> boost::asio::awaitable<Answer> {
    http::Request r = post(body, limit);
    // The cookie's headers go into the request, and the request's headers are passed to upload.
    // Without a cookie, null is passed, which is how stage() calls it.
    if (cookie)
      for (const auto& [name, value] : *cookie) r.headers.add(name, value);
    Answer a;
    try {
      a.info = co_await mobile::upload(*session_, cookie ? &r.headers : nullptr, direction, r);
    } catch (const mobile::MobileError& e) {
      a.status = e.status();
      a.message = e.message();
    } catch (const http::Rejection& e) {
      a.status = e.status();
    }
    co_return a;
  }));
}

Answer Phone::download(const std::string& id, FileDirection direction,
                       std::optional<http::Headers> cookie) {
  return runtime_.run(runtime::test::task([&]() -> boost::asio::awaitable<Answer> {
    Answer a;
    try {
      // The declared length and status are recorded first, then the stream is read piece by piece
      // until it yields nothing. If a MobileError is thrown partway, the body read so far stays in
      // the Answer.
      http::Response r = co_await mobile::download(*session_, protocol::read_uuid(id), direction,
                                                   cookie ? &*cookie : nullptr);
      a.status = r.status;
      a.length = r.stream_length;
      while (auto piece = co_await r.stream()) a.body += *piece;
    } catch (const mobile::MobileError& e) {
      a.status = e.status();
      a.message = e.message();
    }
    co_return a;
  }));
}

std::vector<std::string> Phone::drafts() const {
  // The paths of staged files are gathered first so that, during the folder scan, they are not
  // mistaken for drafts.
  std::vector<fs::path> staged;
  for (const auto& file : session_->data.try_lock().value()->files)
    if (file.location.is_temporary()) staged.push_back(file.location.path());
  std::vector<std::string> out;
  // Only names starting with ".tavorin-mobile-" count. Saved files are named "<id>-<name>" and are
  // never listed.
  for (const auto& dir : {spool(), downloads()})
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".tavorin-mobile-") &&
          std::find(staged.begin(), staged.end(), entry.path()) == staged.end())
        out.push_back(entry.path().string());
  return out;
}

std::size_t Phone::file_count() {
  return session_->data.try_lock().value()->files.size();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace mobile_test
