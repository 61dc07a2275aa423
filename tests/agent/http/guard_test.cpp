// The guard and the answers of the HTTP layer, seen from a client on loopback.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/websocket.hpp"
#include "agent/log/logging.hpp"
#include "protocol/json.hpp"
#include "support.hpp"

namespace http::test {
namespace {

// Builds a one-member JSON object through the protocol writer. Handlers below use it to echo what
// they parsed, so a case can compare the whole reply body with one exact string.
std::string json_string(std::string_view key, std::string_view value) {
  protocol::json::Writer w;
  w.begin_object().key(key).string(value).end_object();
  // `take` is called on the moved writer, which is not used again.
  return std::move(w).take();
}

// A stand-in for the API: real paths and request types, trivial handlers.
struct FakeApi {
  // Counts entries into the pair handler. The body-before-send test checks that it stays at zero,
  // so a refusal must happen before routing.
  std::atomic<int> pair_calls{0};

  // Registers the API's paths with handlers that only echo or fail. The guard and framework
  // answers are then what the tests see.
  void install(Router& router) {
    router.add("GET", "/api/v1/health", [](Request&) -> asio::awaitable<Response> {
      co_return json_response(200, R"({"status":"ok"})");
    });
    router.add("GET", "/api/v1/session", [](Request&) -> asio::awaitable<Response> {
      co_return json_response(200, json_string("token", kToken));
    });
    router.add("GET", "/api/v1/devices",
               [](Request&) -> asio::awaitable<Response> { co_return json_response(200, "[]"); });
    // Throws an error carrying a message and a chain. The framework test expects a 400 whose body
    // holds only the message, and a debug log line holding both.
    router.add("POST", "/api/v1/devices/{id}/pair", [this](Request&) -> asio::awaitable<Response> {
      ++pair_calls;
      throw tavorin::Error("device address is unavailable", {"no observation"});
      // Never reached. Its presence is what makes the lambda a coroutine, so the throw surfaces
      // when the awaitable runs rather than when the lambda is called.
      co_return ok();
    });
    // Echoes the parsed query. Cases show that a missing, repeated or non-UTF-8 peer_id is a 400,
    // and that `a+b%21` form-decodes to `a b!`.
    router.add("GET", "/api/v1/messages", [](Request& r) -> asio::awaitable<Response> {
      co_return json_response(200, json_string("peer_id", query<api::PeerQuery>(r).peer_id));
    });
    // Echoes peer_id as the key and body as the value of a one-member object, so a 200 proves the
    // JSON body was read.
    router.add("POST", "/api/v1/messages", [](Request& r) -> asio::awaitable<Response> {
      const auto m = co_await json_body<api::SendMessage>(r);
      co_return json_response(200, json_string(m.peer_id, m.body));
    });
    // Echoes the parsed number. The settings cases use this route to walk the 415, 400 and 422
    // refusals of `json_body`.
    router.add("PATCH", "/api/v1/settings", [](Request& r) -> asio::awaitable<Response> {
      const auto s = co_await json_body<api::UpdateSettings>(r);
      co_return json_response(200, R"({"max_file_size":)" + std::to_string(s.max_file_size) + "}");
    });
    // The route's own body limit of 1024 bytes: `apply(1024)` passes and `apply(1025)` gets 413.
    router.add("POST", "/api/v1/updates/apply",
               [](Request& r) -> asio::awaitable<Response> {
                 const auto a = co_await json_body<api::ApplyUpdate>(r);
                 co_return json_response(200, json_string("version", a.version));
               },
               {.body_limit = 1024});
    // A handler that returns its own error JSON with 502. It passes through unchanged and, unlike
    // a thrown error, is not logged.
    router.add("POST", "/api/v1/updates/check", [](Request&) -> asio::awaitable<Response> {
      co_return json_response(502, error_json("无法检查更新，请确认网络连接后重试。"));
    });
    // Any POST with two segments after the transfer id lands here, including `.../t1/download`.
    // The GET route of that path is a different method.
    router.add("POST", "/api/v1/transfers/{id}/{action}",
               [](Request& r) -> asio::awaitable<Response> {
                 co_return json_response(200, json_string(r.param("id"), r.param("action")));
               });
    router.add("GET", "/api/v1/transfers/{id}/download",
               [](Request& r) -> asio::awaitable<Response> {
                 co_return json_response(200, json_string("download", r.param("id")));
               });
    // Accepts the upgrade with the `tavorin` subprotocol and reads frames until `next_frame`
    // yields none.
    router.add("GET", "/api/v1/ws", [](Request& r) -> asio::awaitable<Response> {
      co_return accept_websocket(r, "tavorin", [](WebSocket& ws) -> asio::awaitable<void> {
        while (co_await ws.next_frame()) {
        }
      });
    });
  }
};

// Each test gets a fresh FakeApi and a server whose router is filled by `install`.
class GuardTest : public ::testing::Test {
 protected:
  FakeApi api;
  // Declared after `api` so `api` is built first and destroyed last. The server's router holds
  // handlers that capture `api` by pointer.
  TestServer server{[this](Router& r) { api.install(r); }};
};

// Hosts, origins, tokens and the session rule, each refused with the same bare body.
TEST_F(GuardTest, RefusesForeignHostsOriginsAndMissingTokensWithTheBareRejection) {
  server.write_web("index.html", "<html></html>");
  const std::string port = std::to_string(server.port());
  // The server's own origin, the only Origin the guard accepts.
  const std::string own = "Origin: " + server.origin();
  // The token header that changes and preflights need in addition to the own origin.
  const std::string token = std::string("x-tavorin-token: ") + kToken;
  const std::string json = "Content-Type: application/json";
  const std::string message = R"({"peer_id":"p","body":"hi"})";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Host must be the server's address with its port. Origin, when present, must be its own. Reads
  // pass without either. Changes and OPTIONS need the own origin plus the exact token. The session
  // needs `Sec-Fetch-Site: same-origin` and no query, even for a POST carrying origin and token.
  const std::vector<Case> cases = {
      {"DNS-rebinding host", server.raw("GET", "/api/v1/devices", {"Host: evil.example:" + port}),
       403},
      {"localhost host", server.raw("GET", "/api/v1/devices", {"Host: localhost:" + port}), 403},
      {"host without port", server.raw("GET", "/api/v1/devices", {"Host: 127.0.0.1"}), 403},
      {"static file under a foreign host",
       server.raw("GET", "/index.html", {"Host: evil.example:" + port}), 403},
      {"no host", "GET /api/v1/devices HTTP/1.0\r\n\r\n", 403},
      {"null origin", server.raw("GET", "/api/v1/devices", {"Origin: null"}), 403},
      {"foreign origin", server.raw("GET", "/api/v1/devices", {"Origin: http://evil.example"}),
       403},
      {"origin of another port",
       server.raw("GET", "/api/v1/devices", {"Origin: http://127.0.0.1:1"}), 403},
      {"read without origin or token", server.raw("GET", "/api/v1/devices"), 200},
      {"read with the own origin", server.raw("GET", "/api/v1/devices", {own}), 200},
      {"static file", server.raw("GET", "/index.html"), 200},
      {"change without origin", server.raw("POST", "/api/v1/messages", {token, json}, message),
       403},
      {"change from a foreign origin",
       server.raw("POST", "/api/v1/messages", {"Origin: http://evil.example", token, json},
                  message),
       403},
      {"change without token", server.raw("POST", "/api/v1/messages", {own, json}, message), 403},
      {"change with a wrong token",
       server.raw("POST", "/api/v1/messages", {own, "x-tavorin-token: 00", json}, message), 403},
      {"change with an empty token",
       server.raw("POST", "/api/v1/messages", {own, "x-tavorin-token: ", json}, message), 403},
      {"delete without token", server.raw("DELETE", "/api/v1/devices/x/pair", {own}), 403},
      {"cross-origin preflight",
       server.raw("OPTIONS", "/api/v1/messages",
                  {"Origin: http://evil.example", "Access-Control-Request-Method: POST"}),
       403},
      {"preflight without token", server.raw("OPTIONS", "/api/v1/messages", {own}), 403},
      {"change with origin and token", server.change("POST", "/api/v1/messages", {json}, message),
       200},
      {"session without fetch site", server.raw("GET", "/api/v1/session"), 403},
      {"session cross-site", server.raw("GET", "/api/v1/session", {"Sec-Fetch-Site: cross-site"}),
       403},
      {"session same-site", server.raw("GET", "/api/v1/session", {"Sec-Fetch-Site: same-site"}),
       403},
      {"session with a query", server.raw("GET", "/api/v1/session?x=1"), 403},
      {"session change without fetch site", server.change("POST", "/api/v1/session"), 403},
      {"session same-origin", server.raw("GET", "/api/v1/session", {"Sec-Fetch-Site: same-origin"}),
       200},
      // Neither is the session path, so the guard lets them by; no route answers them.
      {"session path with a slash", server.raw("GET", "/api/v1/session/"), 404},
      {"percent-encoded session path", server.raw("GET", "/api/v1/%73ession"), 404},
  };
  for (const Case& c : cases) {
    // Names the failing case in gtest's output, since every case shares these assertions.
    SCOPED_TRACE(c.name);
    const Reply reply = server.exchange(c.request);
    EXPECT_EQ(reply.status, c.status);
    // A guard refusal carries the bare rejection body as JSON and none of the security headers.
    // Every answer that got past the guard, including the 404s, carries them.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, kGuardRejectionBody);
      EXPECT_EQ(reply.header("content-type"), "application/json");
      expect_no_security_headers(reply);
    } else {
      expect_security_headers(reply);
    }
  }
  // Pins the length of the policy text at 173 characters, so an edit that changes its length fails
  // here.
  EXPECT_EQ(kContentSecurityPolicy.size(), 173u);
}

TEST_F(GuardTest, RefusesAChangeBeforeItsBodyIsSent) {
  // The client announces a large body but sends none: the answer must not wait for it.
  Client client(server.port());
  // The change has the own origin but no token, and announces 100000 body bytes while sending
  // none.
  client.send(server.raw("POST", "/api/v1/devices/x/pair",
                         {"Origin: " + server.origin(), "Content-Length: 100000"}));
  // If the guard waited for the announced body, this read would block, because the client never
  // sends it.
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, kGuardRejectionBody);
  // The handler was never entered, so the refusal came before routing.
  EXPECT_EQ(api.pair_calls, 0);
}

TEST_F(GuardTest, FrameworkAndHandlerAnswersCarryJsonAndTheSecurityHeaders) {
  // Captures log lines at debug level for the agent's target. `log_guard` keeps that logging
  // active until it is released.
  auto log = std::make_shared<CapturedLog::Lines>();
  logging::Options options;
  options.filter = *logging::Filter::parse("tavorin_agent=debug");
  options.sink = std::make_unique<CapturedLog>(log);
  auto log_guard = logging::start(std::move(options));
  server.write_web("index.html", "<html></html>");
  const std::string json = "Content-Type: application/json";
  // The one body shared by every framework refusal below.
  const std::string rejected(kRequestRejectedBody);
  // An empty type leaves the Content-Type header out, which is what the no-content-type case
  // relies on. An empty body is sent with an explicit zero length.
  auto settings = [&](const std::string& body,
                      const std::string& type = "Content-Type: application/json") {
    std::vector<std::string> headers;
    if (!type.empty()) headers.push_back(type);
    if (body.empty()) headers.push_back("Content-Length: 0");
    return server.change("PATCH", "/api/v1/settings", headers, body);
  };
  // Pads the 19-byte object with trailing spaces to exactly `size` bytes. For example, 1024 adds
  // 1005 spaces and stays within the route limit, while 1025 exceeds it by one.
  auto apply = [&](std::size_t size) {
    std::string body = R"({"version":"1.0.0"})";
    body.resize(size, ' ');
    return server.change("POST", "/api/v1/updates/apply", {json}, body);
  };
  // Builds an upgrade request sent as a change, with origin and token. Connection lists keep-alive
  // before Upgrade, so the token has to be found in a list.
  auto upgrade = [&](const std::string& method, const std::string& target,
                     const std::string& version,
                     const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==") {
    return server.change(method, target,
                         {"Connection: keep-alive, Upgrade", "Upgrade: websocket",
                          "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: " + version});
  };
  // The same upgrade sent as HTTP/1.0.
  std::string upgrade_10 = upgrade("GET", "/api/v1/ws", "13");
  // The first `HTTP/1.1` in the text is the request line's, which comes before any header. Eight
  // characters are swapped.
  upgrade_10.replace(upgrade_10.find("HTTP/1.1"), 8, "HTTP/1.0");
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  // Non-JSON media types get 415, unparsable text 400, and a wrong shape or value 422. Extra
  // members are ignored, the array form fills members by position, and `+json` types or a
  // case-varied type with parameters are accepted. The chunked case declares hex 401, i.e. 1025
  // bytes, one over the limit.
  const std::vector<Case> cases = {
      {"text body", settings(R"({"max_file_size":5})", "Content-Type: text/plain"), 415, rejected},
      {"no content type", settings(R"({"max_file_size":5})", ""), 415, rejected},
      {"empty body", settings(""), 400, rejected},
      {"not JSON", settings("{"), 400, rejected},
      {"trailing characters", settings(R"({"max_file_size":5} x)"), 400, rejected},
      {"string member", settings(R"({"max_file_size":"1"})"), 422, rejected},
      {"negative", settings(R"({"max_file_size":-1})"), 422, rejected},
      {"fraction", settings(R"({"max_file_size":1.5})"), 422, rejected},
      {"too large", settings(R"({"max_file_size":18446744073709551616})"), 422, rejected},
      {"missing member", settings("{}"), 422, rejected},
      {"member twice", settings(R"({"max_file_size":5,"max_file_size":6})"), 422, rejected},
      {"not an object", settings(R"("5")"), 422, rejected},
      {"extra member", settings(R"({"max_file_size":5,"extra":true})"), 200,
       R"({"max_file_size":5})"},
      {"array form", settings("[5]"), 200, R"({"max_file_size":5})"},
      {"json suffix type", settings("[5]", "Content-Type: application/merge-patch+json"), 200,
       R"({"max_file_size":5})"},
      {"json type with parameters",
       settings("[5]", "Content-Type: Application/JSON; charset=utf-8"), 200,
       R"({"max_file_size":5})"},
      {"apply body over its limit", apply(1025), 413, rejected},
      {"apply body at its limit", apply(1024), 200, R"({"version":"1.0.0"})"},
      {"chunked apply body over its limit",
       server.change("POST", "/api/v1/updates/apply", {json, "Transfer-Encoding: chunked"},
                     "401\r\n" + std::string(1025, ' ') + "\r\n0\r\n\r\n"),
       413, rejected},
      {"method the route does not serve", server.change("DELETE", "/api/v1/health"), 405, rejected},
      {"unknown path", server.raw("GET", "/no-such-file"), 404, rejected},
      {"static file with a change method", server.change("POST", "/index.html"), 405, rejected},
      {"query without peer_id", server.raw("GET", "/api/v1/messages"), 400, rejected},
      {"peer_id twice", server.raw("GET", "/api/v1/messages?peer_id=a&peer_id=b"), 400, rejected},
      {"peer_id not UTF-8", server.raw("GET", "/api/v1/messages?peer_id=%FF"), 400, rejected},
      {"form-decoded peer_id", server.raw("GET", "/api/v1/messages?x=1&peer_id=a+b%21"), 200,
       R"({"peer_id":"a b!"})"},
      {"plain GET of the WebSocket", server.raw("GET", "/api/v1/ws"), 400, rejected},
      {"WebSocket of another version", upgrade("GET", "/api/v1/ws", "8"), 400, rejected},
      {"WebSocket upgrade over HTTP/1.0", upgrade_10, 426, rejected},
      {"WebSocket upgrade by POST", upgrade("POST", "/api/v1/ws", "13"), 405, rejected},
      // Longer than any key a client makes: refused before the upgrade, as JSON.
      {"WebSocket key too long", upgrade("GET", "/api/v1/ws", "13", std::string(25, 'A')), 400,
       rejected},
      {"handler failure", server.change("POST", "/api/v1/devices/x/pair"), 400,
       R"({"error":"device address is unavailable"})"},
      {"handler's own JSON error", server.change("POST", "/api/v1/updates/check"), 502,
       R"({"error":"无法检查更新，请确认网络连接后重试。"})"},
      {"download as an action", server.change("POST", "/api/v1/transfers/t1/download"), 200,
       R"({"t1":"download"})"},
      {"download", server.raw("GET", "/api/v1/transfers/t1/download"), 200, R"({"download":"t1"})"},
      {"transfer path with another method",
       server.change("DELETE", "/api/v1/transfers/t1/download"), 405, rejected},
      {"decoded path parameter", server.change("POST", "/api/v1/transfers/a%20b/accept"), 200,
       R"({"a b":"accept"})"},
      {"path parameter not UTF-8", server.change("POST", "/api/v1/transfers/%FF/accept"), 400,
       rejected},
  };
  // Every answer here, success or refusal, is JSON and has the security headers. Even the 405s
  // carry no Allow header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = server.exchange(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_FALSE(reply.has("allow"));
    expect_security_headers(reply);
  }
  // Only the handler's own failure is logged, with its whole chain.
  log_guard.release();
  // The captured lines are read under the captured log's mutex.
  std::lock_guard lock(log->mutex);
  // Exactly one line is expected. Framework refusals and the 502 that a handler built itself
  // produce none; only the thrown pair error does.
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_NE(log->lines[0].find("DEBUG tavorin_agent::http: API request failed"), std::string::npos)
      << log->lines[0];
  // The chain is rendered after the message, separated by a colon.
  EXPECT_NE(log->lines[0].find("device address is unavailable: no observation"), std::string::npos)
      << log->lines[0];
}

// HEAD on a GET-only route.
TEST_F(GuardTest, HeadIsServedByGetRoutesWithoutABody) {
  const Reply reply = server.exchange(server.raw("HEAD", "/api/v1/health"), true);
  EXPECT_EQ(reply.status, 200);
  // 15 is the length of `{"status":"ok"}`, the body GET would send; HEAD keeps the length and
  // drops the body.
  EXPECT_EQ(reply.header("content-length"), "15");
  EXPECT_EQ(reply.body, "");
  expect_security_headers(reply);
}

// A handler that sets two headers of its own with the same names as security headers.
TEST_F(GuardTest, HandlerHeadersOfTheSameNameAreReplaced) {
  TestServer custom([](Router& r) {
    r.add("GET", "/api/v1/device", [](Request&) -> asio::awaitable<Response> {
      Response res = json_response(200, "{}");
      res.headers.add("cache-control", "max-age=60");
      res.headers.add("x-frame-options", "SAMEORIGIN");
      co_return res;
    });
  });
  // Passes only if the server's values replaced the handler's `max-age=60` and `SAMEORIGIN`.
  expect_security_headers(custom.exchange(custom.raw("GET", "/api/v1/device")));
}

}  // namespace
}  // namespace http::test
