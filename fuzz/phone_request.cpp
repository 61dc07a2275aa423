// What a device on the local network controls in a request to a phone session's
// listener: method, raw target, header fields (Host, Origin, Cookie, User-Agent)
// and body. Each input goes through the phone router with its guard on a
// hand-built session, without sockets. Crashes, hangs and sanitizer reports are
// failures, and so is an answer that lets through what the guard must refuse,
// serves the state or a cookie to a browser that did not claim, or leaves with
// an error text of its own. Uploads (POST /mobile/files) stream into drafts in
// a temporary folder: after any input no draft remains, a saved file exists only
// for an answer of 200, and a download never gives more than it announces.
//
// Input: one flag byte, then lines "method", "target", header lines "name:value"
// up to an empty line, and the rest as the body. The flags add the right Host,
// Origin, session cookie, remember cookie and JSON type, and choose the phase.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/http/answers.hpp"
#include "agent/http/message.hpp"
#include "agent/mobile/listener.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "protocol/ids.hpp"
#include "request_input.hpp"
#include "runtime/pool.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using fuzz_input::drive;
using fuzz_input::expect;
using fuzz_input::fail;
using fuzz_input::Input;
using fuzz_input::split;
namespace fs = std::filesystem;
using http::Request;
using http::Response;

constexpr std::string_view kHost = "10.0.0.5:4000";
constexpr std::string_view kOrigin = "http://10.0.0.5:4000";
constexpr std::string_view kInvite = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCookie = "tavorin_mobile_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kToken =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kRememberToken =
    "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";
constexpr std::string_view kDevice =
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";

enum Flag : std::uint8_t {
  kWithHost = 1,
  kWithOrigin = 2,
  kWithCookie = 4,
  kWithRemember = 8,
  kJsonType = 16,
  kNoBody = 32,
  kPending = 64,
  kApproved = 128,  // with kPending: approved and remembered
};

// A registry over a store in a temporary folder, knowing the remember token.
struct Trust {
  fs::path dir;
  std::optional<store::Store> store;
  std::shared_ptr<mobile_trust::Registry> registry;

  Trust() {
    std::string name = (fs::temp_directory_path() / "tavorin-fuzz-phone-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail();
    dir = name;
    store.emplace(store::Store::open(dir / "tavorin.sqlite3"));
    registry = mobile_trust::Registry::open(*store, kDevice);
    registry->records.try_lock().value()->entries.push_back({"123e4567-e89b-42d3-a456-426614174000",
                                                             "Browser", 1, 1, INT64_MAX,
                                                             mobile_trust::digest(kRememberToken)});
  }
  ~Trust() {
    registry.reset();
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Trust& trust() {
  static Trust t;
  return t;
}

// The spool and download folders of every session.
constexpr std::string_view kStagedId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kStaged = "staged bytes";

struct Folders {
  fs::path spool = trust().dir / "spool";
  fs::path downloads = trust().dir / "downloads";
  std::string prefix = ".tavorin-mobile-" + std::string(kDevice) + "-";
  Folders() {
    fs::create_directories(spool);
    fs::create_directories(downloads);
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

// Names in both folders; the staged file of a session is the only draft-named
// file allowed while its session lives.
std::vector<fs::path> entries() {
  std::vector<fs::path> out;
  for (const auto& dir : {folders().spool, folders().downloads})
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

// Drains a download's body: never more than its announced length.
void read_body(Response& response) {
  if (!response.stream) return;
  std::uint64_t total = 0;
  for (;;) {
    std::optional<std::string> piece = drive(response.stream());
    if (!piece) break;
    total += piece->size();
    expect(response.stream_length && total <= *response.stream_length);
  }
}

std::shared_ptr<mobile::Session> make_session(std::uint8_t flags) {
  auto s = std::make_shared<mobile::Session>();
  s->host = kHost;
  s->origin = kOrigin;
  s->url = std::string(kOrigin) + "/mobile/#" + std::string(kInvite);
  s->cookie = kCookie;
  s->registry = trust().registry;
  s->assets = {"<html>", "js", "css"};
  s->expires_at = protocol::now_ms() + 600'000;
  s->deadline = mobile::Clock::now() + std::chrono::minutes(10);
  s->max_file_size = 1024;
  s->spool_dir = folders().spool;
  s->download_dir = folders().downloads;
  s->draft_prefix = folders().prefix;
  mobile::Browser browser{std::string(kToken), "123456", "Browser", std::nullopt};
  auto data = s->data.try_lock().value();
  if ((flags & (kPending | kApproved)) == 0) {
    data->phase.value = mobile::Phase::Inviting{std::string(kInvite)};
  } else if ((flags & (kPending | kApproved)) == kPending) {
    data->phase.value = mobile::Phase::Pending{browser};
  } else {
    if ((flags & (kPending | kApproved)) == (kPending | kApproved)) {
      browser.remembered = mobile::RememberedCredential{
          trust().registry->records.try_lock().value()->entries.front().browser(),
          std::string(kRememberToken)};
    }
    data->phase.value = mobile::Phase::Approved{browser};
  }
  // One file staged for the phone, as the desktop would have left it.
  const fs::path staged = folders().spool / (folders().prefix + std::string(kStagedId) + ".part");
  {
    std::FILE* out = std::fopen(staged.c_str(), "wb");
    if (out == nullptr) fail();
    std::fwrite(kStaged.data(), 1, kStaged.size(), out);
    std::fclose(out);
  }
  data->files.push_back({std::string(kStagedId), "staged.txt", kStaged.size(),
                         mobile::FileDirection::to_mobile,
                         mobile::FileLocation::temporary(staged)});
  return s;
}

Request make_request(const Input& in) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  for (const auto& [name, value] : in.headers) r.headers.add(name, value);
  if (in.flags & kWithHost) r.headers.add("Host", std::string(kHost));
  if (in.flags & kWithOrigin) r.headers.add("Origin", std::string(kOrigin));
  if (in.flags & kWithCookie)
    r.headers.add("Cookie", std::string(kCookie) + "=" + std::string(kToken));
  if (in.flags & kWithRemember)
    r.headers.add("Cookie", trust().registry->cookie + "=" + std::string(kRememberToken));
  if (in.flags & kJsonType) r.headers.add("Content-Type", "application/json");
  if (!(in.flags & kNoBody)) r.body = http::text_body(in.body);
  return r;
}

const std::set<std::string>& error_bodies() {
  static const std::set<std::string> bodies = [] {
    std::set<std::string> out;
    for (const char* m : {"mobile request rejected", "mobile session ended",
                          "mobile file or session size limit exceeded",
                          "mobile file transfer I/O failed", "cannot save remembered browser",
                          "comparison code does not match", "upload one file at a time",
                          "mobile file not found", "another mobile upload is in progress",
                          "desktop approval is required", "mobile file count limit exceeded"})
      out.insert(http::error_json(m));
    return out;
  }();
  return bodies;
}

bool once(const Response& response, std::string_view name, std::string_view value) {
  return response.headers.count(name) == 1 && response.headers.get(name) == value;
}

// Whether some Cookie header of the request holds the session token.
bool carries_token(const Request& request) {
  for (const auto& [name, value] : request.headers)
    if (http::iequals(name, "cookie") && value.find(kToken) != std::string::npos) return true;
  return false;
}

// Whether the input's answer may have saved a file from the phone.
bool saved_allowed(const Response& response, std::string_view path, const Request& probe,
                   std::uint8_t flags) {
  return response.status == 200 && path == "/mobile/files" && (flags & kApproved) &&
         carries_token(probe);
}

// Runs one request on a fresh session and checks what it leaves in the folders.
Response serve_once(const Input& in, const Request& probe, std::string_view path) {
  Response response;
  {
    // Uploads and downloads run on the pool; it ends with the input, before the
    // static io_context of `drive` can go (a pool thread may still hold its executor).
    runtime::PoolOwner pool(2);
    auto session = make_session(in.flags);
    const http::Handler service = mobile::phone_router(session);
    Request request = make_request(in);
    try {
      response = drive(service(request));
      read_body(response);
    } catch (const std::exception&) {
      fail();  // the router and the guard answer everything; a body's read never fails here
    }
  }
  // The session is gone with its staged file: nothing draft-named may stay, and
  // a saved file only after a successful upload.
  std::size_t saved = 0;
  for (const fs::path& entry : entries()) {
    expect(!entry.filename().string().starts_with(".tavorin-mobile-"));
    ++saved;
    std::error_code ec;
    fs::remove(entry, ec);
  }
  expect(saved == (saved_allowed(response, path, probe, in.flags) ? 1u : 0u));
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const Request probe = make_request(in);
  const std::string_view path = std::string_view(in.target).substr(0, in.target.find('?'));
  Response response = serve_once(in, probe, path);

  expect(once(response, "content-security-policy", mobile::kPhonePolicy));
  expect(once(response, "x-frame-options", "DENY"));
  expect(once(response, "x-content-type-options", "nosniff"));
  expect(once(response, "referrer-policy", "no-referrer"));
  expect(once(response, "cache-control", "no-store"));
  if (response.status >= 400) {
    expect(once(response, "content-type", "application/json"));
    expect(error_bodies().contains(response.body));
    expect(!response.headers.get("set-cookie"));
  }
  if (!mobile::exact_header(probe.headers, "host", kHost)) {
    expect(response.status == 403);
    return 0;
  }
  if (response.status == 200 && path == "/mobile/state") {
    expect((in.flags & (kPending | kApproved)) != 0);
    expect(carries_token(probe));
  }
  if (response.status == 200 && path == "/mobile/claim") {
    expect((in.flags & (kPending | kApproved)) == 0);
    expect(in.body.find(kInvite) != std::string::npos);
    expect(response.headers.count("set-cookie") == 1);
  } else if (response.headers.get("set-cookie")) {
    // Only the remembered browser's poll sets a cookie besides the claim.
    expect(path == "/mobile/state" && (in.flags & kPending) && (in.flags & kApproved));
  }
  return 0;
}
