// What a browser, or a hostile page reaching the loopback port through DNS
// rebinding, controls in a request to the local API: method, raw target, header
// fields and body. Each input goes through the guard, a router with routes of the
// API's shapes and the static files, and the answer rewrite, without sockets.
// Answers and clean errors are fine; crashes, hangs and sanitizer reports are
// not, and neither is an answer that leaves the web folder, a guard that lets a
// request through that it should refuse, or an error answer that is not JSON.
//
// Input: one flag byte, then lines "method", "target", header lines "name:value"
// up to an empty line, and the rest as the body. The flags add the fields a
// request needs to get past the guard, so the fuzzer reaches the handlers.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/extract.hpp"
#include "agent/http/guard.hpp"
#include "agent/http/message.hpp"
#include "agent/http/router.hpp"
#include "agent/http/static_files.hpp"
#include "agent/http/websocket.hpp"
#include "protocol/error.hpp"
#include "request_input.hpp"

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

constexpr std::string_view kHost = "127.0.0.1:8080";
constexpr std::string_view kOrigin = "http://127.0.0.1:8080";
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The content of the file beside the web folder that links inside it point to.
constexpr std::string_view kSecret = "outside-the-web-folder-4f1c9e";
constexpr std::uint64_t kRouterBodyLimit = 4096;
constexpr std::uint64_t kApplyBodyLimit = 1024;
// Marks answers of the routes below, so that any other 200 is a static file.
constexpr std::string_view kRouteHeader = "x-fuzz-route";
constexpr std::string_view kLimitHeader = "x-fuzz-limit";
constexpr std::string_view kReadHeader = "x-fuzz-read";

enum Flag : std::uint8_t {
  kWithHost = 1,
  kWithOrigin = 2,
  kWithToken = 4,
  kSameOrigin = 8,
  kJsonType = 16,
  kNoBody = 32,
  kHttp10 = 64,
  kUpgrade = 128,
};

// The fuzzer's own fields come first: a later duplicate is not what the guard reads.
Request make_request(const Input& in) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  r.version = (in.flags & kHttp10) ? 10 : 11;
  for (const auto& [name, value] : in.headers) r.headers.add(name, value);
  if (in.flags & kWithHost) r.headers.add("Host", std::string(kHost));
  if (in.flags & kWithOrigin) r.headers.add("Origin", std::string(kOrigin));
  if (in.flags & kWithToken) r.headers.add("X-Tavorin-Token", std::string(kToken));
  if (in.flags & kSameOrigin) r.headers.add("Sec-Fetch-Site", "same-origin");
  if (in.flags & kJsonType) r.headers.add("Content-Type", "application/json");
  if (in.flags & kUpgrade) {
    r.headers.add("Connection", "Upgrade");
    r.headers.add("Upgrade", "websocket");
    r.headers.add("Sec-WebSocket-Version", "13");
    r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  }
  if (!(in.flags & kNoBody)) r.body = http::text_body(in.body);
  return r;
}

// The web folder: files, an index in a subfolder, and links and a pipe that
// must not lead anywhere. Made once per process, removed at exit.
struct WebFolder {
  fs::path root;
  fs::path web;
  std::vector<std::string> contents;  // of every file a 200 may serve

  WebFolder() {
    std::string name = (fs::temp_directory_path() / "tavorin-fuzz-http-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail();
    root = name;
    web = root / "web";
    fs::create_directories(web / "sub" / "deeper");
    fs::create_directories(web / "empty");
    write(root / "secret.txt", std::string(kSecret));
    write(web / "index.html", "<h1>home</h1>");
    write(web / "app.js", "console.log(1)");
    write(web / "page.json", R"({"page":1})");
    write(web / "sub" / "index.html", "<h1>sub</h1>");
    write(web / "sub" / "deeper" / "note.txt", "note");
    write(web / "big.bin", std::string(300 * 1024, 'b'));
    fs::create_symlink("app.js", web / "inside-link");
    fs::create_symlink("../secret.txt", web / "out-link");
    fs::create_symlink(root / "secret.txt", web / "abs-link");
    fs::create_directory_symlink("..", web / "out-dir");
    fs::create_directory_symlink("../..", web / "sub" / "up");
    fs::create_directory_symlink("sub", web / "sub-link");
    if (::mkfifo((web / "pipe").c_str(), 0600) != 0) fail();
  }
  ~WebFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    contents.push_back(content);
  }

  bool serves(std::string_view body) const {
    for (const std::string& c : contents)
      if (body == c) return true;
    return false;
  }
};

const WebFolder& web_folder() {
  static const WebFolder folder;
  return folder;
}

// `read_body`: the handler read the body, so it can have been at most the limit.
Response routed(const Request& request, bool read_body = false) {
  Response r = http::ok();
  r.headers.add(std::string(kRouteHeader), "1");
  r.headers.add(std::string(kLimitHeader), std::to_string(request.body_limit));
  if (read_body) r.headers.add(std::string(kReadHeader), "1");
  return r;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// A path parameter is one non-empty raw segment.
std::string raw_param(const Request& request, std::string_view name) {
  for (const auto& [k, v] : request.params) {
    if (k != name) continue;
    expect(!v.empty() && v.find('/') == std::string::npos && v.find('?') == std::string::npos);
    return request.param(name);
  }
  fail();
}

http::Router routes() {
  http::Router router;
  router.body_limit(kRouterBodyLimit);
  router.add("POST", "/api/v1/transfers/{id}/{action}",
             [](Request& r) -> asio::awaitable<Response> {
               raw_param(r, "id");
               const std::string action = raw_param(r, "action");
               if (action == "confirm") {
                 co_await http::json_body<api::Confirm>(r);
                 co_return routed(r, true);
               }
               if (action != "cancel") throw tavorin::Error("unknown action");
               co_return routed(r);
             });
  router.add("GET", "/api/v1/transfers/{id}/download", [](Request& r) -> asio::awaitable<Response> {
    raw_param(r, "id");
    co_return routed(r);
  });
  router.add("POST", "/api/v1/devices/{id}/pair", [](Request& r) -> asio::awaitable<Response> {
    raw_param(r, "id");
    co_await http::json_body<api::Rename>(r);
    co_return routed(r, true);
  });
  router.add("GET", "/api/v1/messages", [](Request& r) -> asio::awaitable<Response> {
    http::query<api::PeerQuery>(r);
    co_return routed(r);
  });
  router.add("POST", "/api/v1/messages", [](Request& r) -> asio::awaitable<Response> {
    http::query<api::PeerQuery>(r);
    co_await http::json_body<api::SendMessage>(r);
    co_return routed(r, true);
  });
  router.add("PATCH", "/api/v1/settings", [](Request& r) -> asio::awaitable<Response> {
    co_await http::json_body<api::UpdateSettings>(r);
    co_return routed(r, true);
  });
  router.add("POST", "/api/v1/updates/apply",
             [](Request& r) -> asio::awaitable<Response> {
               co_await http::json_body<api::ApplyUpdate>(r);
               co_return routed(r, true);
             },
             {.body_limit = kApplyBodyLimit});
  router.add("GET", "/api/v1/session",
             [](Request& r) -> asio::awaitable<Response> { co_return routed(r); });
  router.add("GET", "/api/v1/events", [](Request& r) -> asio::awaitable<Response> {
    co_return http::accept_websocket(r, "",
                                     [](http::WebSocket&) -> asio::awaitable<void> { co_return; });
  });
  router.fallback(http::static_files(web_folder().web));
  return router;
}

http::GuardConfig guard_config() {
  return {std::string(kHost), std::string(kOrigin), std::string(kToken)};
}

struct Services {
  http::Handler bare;
  http::Handler guarded;
};

const Services& services() {
  static const Services s = [] {
    http::Router router = routes();
    Services out;
    out.bare = router.service();
    router.layer(http::protect(guard_config()));
    out.guarded = router.service();
    return out;
  }();
  return s;
}

// The answer of `service`, or nothing when it failed cleanly.
std::optional<Response> answer(const http::Handler& service, const Input& in) {
  Request request = make_request(in);
  try {
    return drive(service(request));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole body, pulled piece by piece as the server would send it.
std::optional<std::string> streamed(const Response& response) {
  std::string out;
  try {
    for (int i = 0; i < 64; ++i) {
      auto piece = drive(response.stream());
      if (!piece) {
        if (response.stream_length) expect(out.size() == *response.stream_length);
        return out;
      }
      out += *piece;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  fail();  // more pieces than any file in the folder has
}

void check_answer(const Input& in, const Response& response) {
  std::string body = response.body;
  if (response.stream) body = streamed(response).value_or("");
  expect(body.find(kSecret) == std::string::npos);
  if (response.status != 200) return;
  if (response.headers.get(kRouteHeader)) {
    const std::uint64_t limit =
        path_of(in.target) == "/api/v1/updates/apply" ? kApplyBodyLimit : kRouterBodyLimit;
    expect(response.headers.get(kLimitHeader) == std::to_string(limit));
    if (response.headers.get(kReadHeader) && !(in.flags & kNoBody)) expect(in.body.size() <= limit);
    return;
  }
  // Anything else that succeeds is a whole file of the folder (HEAD: by its stream).
  if (in.method == "HEAD") expect(response.body.empty());
  expect(web_folder().serves(body));
  const auto relative = http::static_relative_path(path_of(in.target));
  expect(relative.has_value() && relative->is_relative());
  for (const fs::path& part : *relative) expect(part != ".." && part != ".");
}

bool one_field(const Response& response, std::string_view name, std::string_view value) {
  return response.headers.count(name) == 1 && response.headers.get(name) == value;
}

void check_rewritten(const Response& response) {
  if (response.status >= 400 && response.status <= 599)
    expect(response.headers.get("content-type").value_or("").starts_with("application/json"));
  expect(one_field(response, "content-security-policy", http::kContentSecurityPolicy));
  expect(one_field(response, "x-frame-options", "DENY"));
  expect(one_field(response, "x-content-type-options", "nosniff"));
  expect(one_field(response, "referrer-policy", "no-referrer"));
  expect(one_field(response, "cache-control", "no-store"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  const Request probe = make_request(in);
  const bool admitted = http::admitted(guard_config(), probe);
  // Whatever else the fuzzer sends, these make a request fail the guard.
  const auto host = probe.header("host");
  if (!host || *host != kHost) expect(!admitted);
  const auto origin = probe.header("origin");
  if (origin && *origin != kOrigin) expect(!admitted);
  if (in.method != "GET" && in.method != "HEAD" &&
      (probe.header(http::kTokenHeader) != kToken || origin != kOrigin))
    expect(!admitted);
  if (probe.path() == http::kSessionPath && probe.header("sec-fetch-site") != "same-origin")
    expect(!admitted);

  std::optional<Response> bare = answer(services().bare, in);
  if (bare) {
    check_answer(in, *bare);
    http::rewrite_rejection(*bare);
    http::add_security_headers(*bare);
    check_rewritten(*bare);
  }

  const std::optional<Response> guarded = answer(services().guarded, in);
  if (!admitted) {
    // The guard's own refusal carries nothing but its JSON.
    expect(guarded && guarded->status == 403 && guarded->body == http::kGuardRejectionBody);
    expect(guarded->headers.fields().size() == 1 &&
           guarded->headers.get("content-type") == "application/json");
  } else if (guarded) {
    expect(bare && bare->status == guarded->status);
    check_rewritten(*guarded);
  }
  return 0;
}
