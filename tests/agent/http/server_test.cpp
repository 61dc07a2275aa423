// Connections: keep-alive, pipelining, request bodies and limits, and the drain.
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/api/requests.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/websocket.hpp"
#include "support.hpp"

namespace http::test {
namespace {

// Waits on a timer bound to the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// `body` as a chunked body of one chunk.
std::string one_chunk(const std::string& body) {
  char size[16];
  // Lowercase hex size, as chunked framing requires. For example, a 5-byte body gives
  // `5\r\n<body>\r\n0\r\n\r\n`.
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// State written by handlers on the server's side and read by the test thread, hence the atomics
// and the promise.
struct Routes {
  std::atomic<int> smuggled{0};
  std::promise<void> slow_entered;
  std::atomic<int> sessions_ended{0};
  std::atomic<bool> quiet_started{false};

  void install(Router& router) {
    // Answers without reading the body it was sent.
    router.add("POST", "/api/v1/devices/{id}/pair",
               [](Request&) -> asio::awaitable<Response> { co_return ok(); });
    // Any call means a body was taken for a request. Both smuggling tests end by expecting zero
    // calls.
    router.add("GET", "/api/v1/smuggled", [this](Request&) -> asio::awaitable<Response> {
      ++smuggled;
      co_return ok();
    });
    // Answers with the length of the message text as a JSON number; `"hi"` gives `2`.
    router.add("POST", "/api/v1/messages", [](Request& r) -> asio::awaitable<Response> {
      const auto m = co_await json_body<api::SendMessage>(r);
      co_return json_response(200, std::to_string(m.body.size()));
    });
    router.add("POST", "/api/v1/updates/apply",
               [](Request& r) -> asio::awaitable<Response> {
                 co_await json_body<api::ApplyUpdate>(r);
                 co_return ok();
               },
               {.body_limit = 1024});
    router.add("GET", "/slow", [this](Request&) -> asio::awaitable<Response> {
      // Lets the drain test start the drain only once this request is in flight. A second call
      // would throw, and only one test calls it.
      slow_entered.set_value();
      // 300 ms, three times the 100 ms the drain test waits before expecting the drain to still be
      // pending.
      co_await sleep_for(300ms);
      co_return json_response(200, R"("done")");
    });
    // A change stream that also reads from the page, and one that only waits for news.
    router.add("GET", "/api/v1/ws", [this](Request& r) -> asio::awaitable<Response> {
      // Sends one text frame, then reads until the client or the drain ends the stream, then
      // counts the end.
      co_return accept_websocket(r, "tavorin", [this](WebSocket& ws) -> asio::awaitable<void> {
        co_await ws.send_text(R"({"type":"changed"})");
        while (co_await ws.next_frame()) {
        }
        ++sessions_ended;
      });
    });
    router.add("GET", "/api/v1/ws-quiet", [this](Request& r) -> asio::awaitable<Response> {
      co_return accept_websocket(r, "", [this](WebSocket&) -> asio::awaitable<void> {
        // Counts the session's end in the destructor. The coroutine sleeps an hour, so only its
        // destruction during the drain can count it.
        struct Count {
          std::atomic<int>& n;
          ~Count() { ++n; }
        } count{sessions_ended};
        // Lets the test poll until the session has started before draining.
        quiet_started = true;
        co_await sleep_for(std::chrono::hours(1));
      });
    });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // Static files that the pipelining and smuggling tests fetch as the request after a body.
  void SetUp() override {
    server.write_web("a.txt", "alpha");
    server.write_web("b.txt", "beta");
  }

  std::string upgrade(const std::string& target) const {
    // The offered subprotocols are `tavorin` and the token. The accepted reply must name only
    // `tavorin`.
    return server.raw("GET", target,
                      {"Connection: Upgrade", "Upgrade: websocket",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13",
                       std::string("Sec-WebSocket-Protocol: tavorin, ") + kToken});
  }

  Routes routes;
  // Declared after `routes`, whose members the handlers capture, so the server is destroyed first.
  TestServer server{[this](Router& r) { routes.install(r); }};
};

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  Client client(server.port());
  // Three requests in one send. The answers must come in order on the same connection.
  client.send(server.raw("GET", "/a.txt") + server.raw("GET", "/b.txt") +
              server.raw("HEAD", "/a.txt"));
  EXPECT_EQ(client.read().body, "alpha");
  EXPECT_EQ(client.read().body, "beta");
  const Reply head = client.read(true);
  // HEAD keeps the GET length of `alpha`.
  EXPECT_EQ(head.header("content-length"), "5");
  // Still open for the next request.
  client.send(server.raw("GET", "/b.txt"));
  EXPECT_EQ(client.read().body, "beta");
}

TEST_F(ServerTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  const std::string hidden = server.raw("GET", "/api/v1/smuggled");
  const std::string chunked_hidden = one_chunk(hidden);
  {
    // The whole body is already there: it is skipped and the connection stays usable.
    Client client(server.port());
    // A fixed-length and a chunked body that the handler ignores. Both must be skipped as bodies,
    // not parsed as the hidden GET.
    client.send(server.change("POST", "/api/v1/devices/x/pair", {}, hidden) +
                server.change("POST", "/api/v1/devices/x/pair", {"Transfer-Encoding: chunked"},
                              chunked_hidden) +
                server.raw("GET", "/a.txt"));
    EXPECT_EQ(client.read().body, R"({"ok":true})");
    EXPECT_EQ(client.read().body, R"({"ok":true})");
    EXPECT_EQ(client.read().body, "alpha");
  }
  {
    // Most of the body is still to come: the answer closes the connection.
    Client client(server.port());
    // 100000 bytes announced but only the hidden request sent. Waiting would stall, so the server
    // answers and closes instead.
    client.send(server.change("POST", "/api/v1/devices/x/pair", {"Content-Length: 100000"}) +
                hidden);
    const Reply reply = client.read();
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(routes.smuggled, 0);
}

TEST_F(ServerTest, AnEarlyRefusalReachesAClientThatKeepsSending) {
  // 512 KiB against a 1 KiB limit: refused from the declared length, and the body
  // the client pushes after it is read away so the answer is not lost to a reset.
  Client client(server.port());
  // 512 KiB against the route's 1024-byte limit.
  const std::string body(512 * 1024, ' ');
  client.send(
      server.change("POST", "/api/v1/updates/apply", {"Content-Type: application/json"}, body));
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, kRequestRejectedBody);
  expect_security_headers(reply);
}

TEST_F(ServerTest, BodiesBeyondOneMebibyteAndLargeHeadersAreAccepted) {
  const std::string text(2 * 1024 * 1024, 'x');
  const Reply big =
      server.exchange(server.change("POST", "/api/v1/messages", {"Content-Type: application/json"},
                                    R"({"peer_id":"p","body":")" + text + R"("})"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::to_string(text.size()));

  const Reply cookie =
      server.exchange(server.raw("GET", "/a.txt", {"Cookie: c=" + std::string(20 * 1024, 'c')}));
  EXPECT_EQ(cookie.status, 200);
}

TEST_F(ServerTest, MalformedRequestsGetJsonAnswers) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"header beyond the limit",
       server.raw("GET", "/a.txt", {"Cookie: c=" + std::string(100 * 1024, 'c')}), 431},
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad chunk size",
       server.change("POST", "/api/v1/messages",
                     {"Content-Type: application/json", "Transfer-Encoding: chunked"}, "zz\r\n"),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = server.exchange(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, kRequestRejectedBody);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    expect_security_headers(reply);
  }
}

TEST_F(ServerTest, OnlyAFinalChunkedCodingFramesARequestBody) {
  // Each body is a whole second request: read as one, it would reach the smuggled route.
  const std::string hidden = server.raw("GET", "/api/v1/smuggled");
  const std::string chunked_hidden = one_chunk(hidden);
  auto post = [&](const std::string& version, const std::string& coding) {
    std::string head = "POST /api/v1/devices/x/pair " + version + "\r\nHost: " + server.host() +
                       "\r\nOrigin: " + server.origin() + "\r\nx-tavorin-token: " + kToken +
                       "\r\nTransfer-Encoding: " + coding + "\r\n\r\n";
    // Framing for the test's own body: chunks only when chunked is the last coding, so an accepted
    // request's body is well-formed.
    const bool chunked = coding == "chunked" || coding.ends_with(", chunked");
    return head + (chunked ? chunked_hidden : hidden);
  };
  struct Case {
    std::string version;
    std::string coding;
    int status;
  };
  // Only HTTP/1.1 with chunked as the last coding is accepted. Every other coding, or chunked over
  // HTTP/1.0, is a 400 that closes the connection, so the body is never read as a request.
  const std::vector<Case> cases = {
      {"HTTP/1.1", "identity", 400}, {"HTTP/1.1", "xchunked", 400},
      {"HTTP/1.1", "gzip", 400},     {"HTTP/1.1", "chunked, gzip", 400},
      {"HTTP/1.0", "chunked", 400},  {"HTTP/1.1", "gzip, chunked", 200},
      {"HTTP/1.1", "chunked", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.coding);
    Client client(server.port());
    client.send(post(c.version, c.coding) + server.raw("GET", "/a.txt"));
    Reply reply;
    ASSERT_NO_THROW(reply = client.read());
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(reply.body, kRequestRejectedBody);
      expect_security_headers(reply);
      EXPECT_EQ(reply.header("connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    } else {
      // The body was skipped as a body; the request after it is answered.
      Reply next;
      ASSERT_NO_THROW(next = client.read());
      EXPECT_EQ(next.body, "alpha");
    }
  }
  EXPECT_EQ(routes.smuggled, 0);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  Client client(server.port());
  const std::string body = R"({"peer_id":"p","body":"hi"})";
  client.send(server.change("POST", "/api/v1/messages",
                            {"Content-Type: application/json", "Expect: 100-continue",
                             "Content-Length: " + std::to_string(body.size())}));
  // The 100 comes before the body is sent, because the guard passed the request and the handler
  // reads the body.
  EXPECT_EQ(client.read().status, 100);
  client.send(body);
  EXPECT_EQ(client.read().body, "2");

  // Refused by the guard: no 100, the refusal comes at once.
  Client refused(server.port());
  // Raw, so without origin or token: the guard refuses with no 100 first.
  refused.send(server.raw("POST", "/api/v1/messages",
                          {"Content-Type: application/json", "Expect: 100-continue",
                           "Content-Length: " + std::to_string(body.size())}));
  EXPECT_EQ(refused.read().status, 403);
}

TEST_F(ServerTest, DrainClosesIdleConnectionsAndRefusesNewOnes) {
  Client idle(server.port());
  idle.send(server.raw("GET", "/a.txt"));
  EXPECT_EQ(idle.read().body, "alpha");
  // Idle connections close, the count drops to zero, and the listener no longer accepts, so a new
  // Client throws.
  server.drain_and_wait();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(server.server().connections(), 0u);
  EXPECT_THROW(Client{server.port()}, std::runtime_error);
}

TEST_F(ServerTest, DrainLetsARequestInFlightFinish) {
  Client client(server.port());
  client.send(server.raw("GET", "/slow"));
  // Waits up to 5 s for the handler to be entered, so the drain begins with the request in flight.
  ASSERT_EQ(routes.slow_entered.get_future().wait_for(5s), std::future_status::ready);

  server.server().drain();
  auto drained =
      asio::co_spawn(server.runtime().executor(), server.server().drained(), asio::use_future);
  // The drain waits for the sleeping handler, so `drained` is still pending after 100 ms.
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);

  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"("done")");
  // The in-flight answer announces the close the drain requires.
  EXPECT_EQ(reply.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
}

TEST_F(ServerTest, OpenWebSocketsEndWhenTheDrainBegins) {
  Client reading(server.port());
  reading.send(upgrade("/api/v1/ws"));
  const Reply accepted = reading.read(true);
  EXPECT_EQ(accepted.status, 101);
  EXPECT_EQ(accepted.header("sec-websocket-protocol"), "tavorin");
  expect_security_headers(accepted);
  // The first frame: text, unmasked, 18 bytes of payload.
  EXPECT_EQ(reading.read_bytes(20), std::string("\x81\x12") + R"({"type":"changed"})");

  Client quiet(server.port());
  quiet.send(upgrade("/api/v1/ws-quiet"));
  EXPECT_EQ(quiet.read(true).status, 101);
  // Polls for up to 500 × 10 ms, that is 5 s.
  for (int i = 0; i < 500 && !routes.quiet_started; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(routes.quiet_started);

  server.drain_and_wait();
  // Both sessions ended: the reading loop returned and the quiet session's counter was destroyed.
  EXPECT_EQ(routes.sessions_ended, 2);
  for (Client* c : {&reading, &quiet}) {
    // A close frame with "going away" (1001), then the end of the connection.
    EXPECT_EQ(c->read_bytes(4), std::string("\x88\x02\x03\xe9"));
    EXPECT_TRUE(c->closed_by_server());
  }
}

}  // namespace
}  // namespace http::test
