// The server's bounds against a local program that opens connections and sends
// nothing or stops half-way: the time a request head may take, the progress a body
// or an answer must make, the number of connections served at once and per
// address, and a descriptor budget that runs out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/http/answers.hpp"
#include "agent/http/websocket.hpp"
#include "support.hpp"

namespace http::test {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// How long a newcomer keeps its place while its first head is on its way.
constexpr auto kGrace = 100ms;

ServerOptions with_bounds(std::chrono::milliseconds head_time, std::size_t max_connections = 256) {
  ServerOptions o = TestServer::fast_options();
  o.head_time = head_time;
  o.progress_time = head_time;
  o.max_connections = max_connections;
  o.newcomer_grace = kGrace;
  return o;
}

// Lets the grace of the connections opened so far run out.
void past_grace() {
  std::this_thread::sleep_for(kGrace + 20ms);
}

// A socket from `source` (any loopback address) to 127.0.0.1:`port`, with a
// receive buffer of `receive_buffer` bytes when it is not 0, whose connect has
// completed, or with SOCK_NONBLOCK in `flags` has begun.
int socket_to(unsigned short port, const char* source, int receive_buffer, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// A connection from `source`, with a receive buffer of `receive_buffer` bytes
// when it is not 0, that the test drives byte by byte.
class RawClient {
 public:
  RawClient(unsigned short port, const char* source = "127.0.0.1", int receive_buffer = 0)
      : fd_(socket_to(port, source, receive_buffer)) {}
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether all of `bytes` went out (false once the server has closed).
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what has arrived within `limit`; the count, 0 at the end, -1 for nothing yet.
  ssize_t take(std::size_t most, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    std::string scratch(most, '\0');
    const ssize_t n = ::recv(fd_, scratch.data(), most, 0);
    if (n > 0) taken_ += scratch.substr(0, static_cast<std::size_t>(n));
    return n < 0 ? 0 : n;
  }
  const std::string& taken() const { return taken_; }
  // Whether what has arrived stops growing for 300 ms in a row (within 5 s):
  // the server's writes then wait on this client.
  bool stalled() const {
    int before = -1;
    int still = 0;
    for (int i = 0; i < 100 && still < 6; ++i) {
      std::this_thread::sleep_for(50ms);
      int queued = 0;
      ::ioctl(fd_, FIONREAD, &queued);
      still = queued == before ? still + 1 : 0;
      before = queued;
    }
    return still >= 6;
  }
  // How the server ends the connection, within 5 s; what it sent before is dropped.
  SocketEnd end() const { return how_it_ends(fd_); }

 private:
  int fd_ = -1;
  std::string taken_;
};

// Whether the server has sent anything (or closed) within `limit`.
bool answered_within(const Client& client, std::chrono::milliseconds limit) {
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

template <typename Condition>
bool eventually(Condition condition, Clock::duration limit = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr auto kHeadTime = 300ms;

TEST(HeadTime, ASilentOrSlowHeadClosesTheConnectionWithoutAnAnswer) {
  TestServer server({}, with_bounds(kHeadTime));
  server.write_web("a.txt", "alpha");
  const std::string request = server.raw("GET", "/a.txt");
  struct Case {
    std::string name;
    // Runs on a fresh connection; the head's time is counted from its return.
    std::function<void(Client&)> lead_in;
  };
  const std::vector<Case> cases = {
      {"nothing sent", [](Client&) {}},
      {"half a head, then a pause", [&](Client& c) { c.send(request.substr(0, 20)); }},
      {"a head sent in slow pieces",
       [&](Client& c) {
         c.send(request.substr(0, 10));
         std::this_thread::sleep_for(kHeadTime / 2);
         // The time runs from the start, not from the last piece.
         c.send(request.substr(10, 10));
       }},
      {"idle keep-alive after an answer",
       [&](Client& c) {
         c.send(request);
         EXPECT_EQ(c.read().body, "alpha");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // For the idle case this is before the answer, which only makes the wait look longer.
    const auto start = Clock::now();
    c.lead_in(client);
    EXPECT_TRUE(client.closed_by_server());
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, kHeadTime - 20ms);
    EXPECT_LT(waited, kHeadTime + 2s);
  }
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 0; }));
}

// The head's time runs in a line as it does in a place: a client silent there,
// or one that sent only part of its head, is closed once it has run out; one
// whose whole head waits is the server's to keep waiting.
TEST(HeadTime, AClientWithoutAWholeHeadInItsLineIsClosedThere) {
  // One connection at a time: the others wait in their line while a slow request is served.
  TestServer server(
      [](Router& router) {
        router.add("GET", "/slow", [](Request&) -> asio::awaitable<Response> {
          co_await sleep_for(kHeadTime * 2);
          co_return json_response(200, "1");
        });
      },
      with_bounds(kHeadTime, 1));
  server.write_web("a.txt", "alpha");
  auto first = std::make_unique<Client>(server.port());
  first->send(server.raw("GET", "/slow", {"Connection: close"}));
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
  const auto start = Clock::now();
  Client silent(server.port());
  Client partial(server.port());
  const std::string head = server.raw("GET", "/a.txt");
  partial.send(head.substr(0, head.size() - 2));
  Client asking(server.port());
  asking.send(head);
  ASSERT_TRUE(eventually([&] { return server.server().waiting() == 3; }));
  // Both are closed in the line once their head time has run out, while the
  // slow request still holds the only place.
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server()) << "part of a head kept it in its line for ever";
  EXPECT_GE(Clock::now() - start, kHeadTime - 20ms);
  EXPECT_FALSE(answered_within(*first, 0ms)) << "closed only once a place came free";
  EXPECT_EQ(first->read().body, "1");
  // `asking` sent its head in time and is answered as soon as `first` has gone.
  first.reset();
  const auto freed = Clock::now();
  EXPECT_EQ(asking.read().body, "alpha");
  EXPECT_LT(Clock::now() - freed, kHeadTime / 2);
}

// The head's time runs from the client's handshake, not from when the server
// took it off the queue; a client ahead of it that sent its request at once
// does not say when the silent ones came.
TEST(HeadTime, ASilentClientUsesUpItsHeadTimeWhileTheServerHasNotTakenIt) {
  constexpr auto kHead = 2s;
  constexpr auto kUnaccepted = 1500ms;
  TestServer server({}, with_bounds(kHead), /*backlog=*/16, /*start=*/false);
  server.write_web("a.txt", "alpha");
  Client asking(server.port());
  asking.send(server.raw("GET", "/a.txt"));
  Client silent(server.port());
  std::this_thread::sleep_for(kUnaccepted);

  server.server().start();
  const auto started = Clock::now();
  EXPECT_EQ(asking.read().body, "alpha");
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_LT(Clock::now() - started, kHead - kUnaccepted + (kHead - kUnaccepted) * 3 / 2)
      << "the head's time ran again from the server's start";
}

TEST(HeadTime, ASlowDownloadAndAnOpenWebSocketOutliveIt) {
  std::atomic<bool> session_started{false};
  TestServer server(
      [&](Router& router) {
        // Five pieces over more than three head times.
        router.add("GET", "/trickle", [](Request&) -> asio::awaitable<Response> {
          auto left = std::make_shared<int>(5);
          Response r;
          r.stream_length = 5 * 1000;
          r.stream = [left]() -> asio::awaitable<std::optional<std::string>> {
            if (*left == 0) co_return std::nullopt;
            --*left;
            co_await sleep_for(kHeadTime / 4);
            co_return std::string(1000, 'x');
          };
          co_return r;
        });
        router.add("GET", "/api/v1/ws", [&](Request& r) -> asio::awaitable<Response> {
          co_return accept_websocket(r, "", [&](WebSocket& ws) -> asio::awaitable<void> {
            session_started = true;
            while (co_await ws.next_frame()) {
            }
          });
        });
      },
      with_bounds(kHeadTime));

  Client download(server.port());
  download.send(server.raw("GET", "/trickle"));
  // Read slowly too: nothing arrives for longer than the head time.
  std::this_thread::sleep_for(kHeadTime * 2);
  const Reply file = download.read();
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, std::string(5000, 'x'));

  Client stream(server.port());
  stream.send(
      server.raw("GET", "/api/v1/ws",
                 {"Connection: Upgrade", "Upgrade: websocket",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"}));
  EXPECT_EQ(stream.read(true).status, 101);
  ASSERT_TRUE(eventually([&] { return session_started.load(); }));
  std::this_thread::sleep_for(kHeadTime * 3);
  EXPECT_FALSE(answered_within(stream, 0ms));
  // Still open: the drain ends it with "going away".
  server.drain_and_wait();
  EXPECT_EQ(stream.read_bytes(4), std::string("\x88\x02\x03\xe9"));
}

// Starts a log capture; `lines` holds what was logged once the guard is released.
std::unique_ptr<logging::Guard> capture_log(const std::shared_ptr<CapturedLog::Lines>& lines) {
  logging::Options log_options;
  log_options.sink = std::make_unique<CapturedLog>(lines);
  return std::make_unique<logging::Guard>(logging::start(std::move(log_options)));
}

std::vector<std::string> lines_with(const std::shared_ptr<CapturedLog::Lines>& lines,
                                    const std::string& part) {
  std::lock_guard lock(lines->mutex);
  std::vector<std::string> out;
  for (const auto& line : lines->lines)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// "/hold" keeps its request in progress until `released`; "/mark" is a change
// (the guard checks its token, which proves the connection).
struct HeldRoutes {
  std::atomic<bool> released{false};
  std::atomic<int> holding{0};
  TestServer::Setup setup() {
    return [this](Router& router) {
      router.add("GET", "/hold", [this](Request&) -> asio::awaitable<Response> {
        ++holding;
        while (!released) co_await sleep_for(10ms);
        --holding;
        co_return json_response(200, "1");
      });
      router.add("POST", "/mark",
                 [](Request&) -> asio::awaitable<Response> { co_return json_response(200, "1"); });
    };
  }
};

constexpr const char* kLimitWarning =
    "WARN tavorin_agent::http: HTTP connection limit reached; new connections wait";

TEST(ConnectionLimit, ANewcomerTakesTheLongestIdlePlaceAndWaitsWhileOnlyAProvedOneIsIdle) {
  auto log = std::make_shared<CapturedLog::Lines>();
  auto log_guard = capture_log(log);
  HeldRoutes routes;
  TestServer server(routes.setup(), with_bounds(10s, 4));
  server.write_web("a.txt", "alpha");
  const std::string get = server.raw("GET", "/a.txt");

  // `proved` came first but showed the token; the three others are idle since they came.
  Client proved(server.port());
  proved.send(server.change("POST", "/mark"));
  EXPECT_EQ(proved.read().status, 200);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == std::size_t(i) + 2; }));
  }
  past_grace();

  // Each newcomer is served at once, in the place of the unproved one idle longest.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<Client>(server.port()));
    const auto start = Clock::now();
    newcomers.back()->send(get);
    EXPECT_EQ(newcomers.back()->read().body, "alpha");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(idle[i]->closed_by_server());
    for (std::size_t later = i + 1; later < idle.size(); ++later)
      EXPECT_FALSE(answered_within(*idle[later], 0ms)) << later;
    // The cap is reached although nobody waited: the first take says so at once.
    if (i == 0) {
      EXPECT_TRUE(eventually([&] { return !lines_with(log, kLimitWarning).empty(); }));
    }
  }
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 4; }));

  // With the three newcomers busy, the proved one is the only one idle, yet it
  // keeps its place: the next waits in its line, accepted and unrefused, until
  // a busy one has answered and is idle.
  for (auto& c : newcomers) c->send(server.raw("GET", "/hold"));
  ASSERT_TRUE(eventually([&] { return routes.holding == 3; }));
  Client waiting(server.port());
  waiting.send(get);
  EXPECT_TRUE(eventually([&] { return server.server().waiting() == 1; }));
  EXPECT_FALSE(answered_within(waiting, 300ms));
  EXPECT_FALSE(answered_within(proved, 0ms));
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 4; }));
  routes.released = true;
  EXPECT_EQ(waiting.read().body, "alpha");
  for (auto& c : newcomers) EXPECT_EQ(c->read().status, 200);
  proved.send(server.change("POST", "/mark"));
  EXPECT_EQ(proved.read().status, 200);

  // Summed: the first line at once, any later episodes in one line written
  // when the log stops.
  log_guard.reset();
  const auto warnings = lines_with(log, kLimitWarning);
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("limit=4 episodes=1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("address=127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << warnings[0];
}

// The kernel tells how long a client has been silent only in its clock ticks:
// clients that came within a tick of each other must still give their places
// in the order they came.
TEST(ConnectionLimit, SilentClientsGiveTheirPlacesInTheOrderTheyCame) {
  constexpr std::size_t kPlaces = 16;
  TestServer server({}, with_bounds(10s, kPlaces));
  server.write_web("a.txt", "alpha");
  const std::string get = server.raw("GET", "/a.txt");
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < kPlaces; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  ASSERT_TRUE(eventually([&] { return server.server().connections() == kPlaces; }));
  past_grace();

  std::vector<std::unique_ptr<Client>> newcomers;
  for (std::size_t i = 0; i < kPlaces; ++i) {
    SCOPED_TRACE(i);
    newcomers.push_back(std::make_unique<Client>(server.port()));
    newcomers.back()->send(get);
    ASSERT_EQ(newcomers.back()->read().body, "alpha");
    std::vector<std::size_t> closed;
    for (std::size_t j = i; j < kPlaces; ++j)
      if (answered_within(*idle[j], j == i ? 2000ms : 0ms)) closed.push_back(j);
    ASSERT_EQ(closed, std::vector<std::size_t>{i});
    EXPECT_TRUE(idle[i]->closed_by_server());
  }
}

constexpr auto kProgress = 400ms;

// A body reader, an endless answer and an endless WebSocket.
void progress_routes(Router& router) {
  router.add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
    const std::string body = co_await r.read_body();
    co_return json_response(200, std::to_string(body.size()));
  });
  router.add("GET", "/flood", [](Request&) -> asio::awaitable<Response> {
    Response r;
    r.stream = []() -> asio::awaitable<std::optional<std::string>> {
      co_return std::string(64 * 1024, 'f');
    };
    co_return r;
  });
  router.add("GET", "/api/v1/ws", [](Request& r) -> asio::awaitable<Response> {
    co_return accept_websocket(r, "", [](WebSocket& ws) -> asio::awaitable<void> {
      const std::string frame(60'000, 'w');
      while (co_await ws.send_text(frame)) {
      }
    });
  });
}

std::string post_head(const TestServer& server, std::size_t length) {
  return "POST /echo HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: " + server.origin() +
         "\r\nX-Tavorin-Token: " + kToken + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

TEST(ProgressTime, AStalledBodyOrAnAnswerNobodyReadsClosesTheConnection) {
  TestServer server(progress_routes, with_bounds(kProgress));
  server.write_web("big.bin", std::string(512 * 1024, 'b'));
  const std::string websocket =
      server.raw("GET", "/api/v1/ws",
                 {"Connection: Upgrade", "Upgrade: websocket",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
  struct Case {
    std::string name;
    std::function<void(RawClient&)> start;
    // Called every 50 ms until the connection is gone.
    std::function<void(RawClient&)> keep_on = [](RawClient&) {};
  };
  const std::vector<Case> cases = {
      {"pipelined answers never read",
       [&](RawClient& c) {
         std::string pipelined;
         for (int i = 0; i < 64; ++i) pipelined += server.raw("GET", "/big.bin");
         c.send(pipelined);
       }},
      {"an endless answer never read", [&](RawClient& c) { c.send(server.raw("GET", "/flood")); }},
      {"a WebSocket whose frames are never read", [&](RawClient& c) { c.send(websocket); }},
      // It moves all the time, but the 1 KiB never arrives whole in time.
      {"a small body sent a byte at a time", [&](RawClient& c) { c.send(post_head(server, 1024)); },
       [](RawClient& c) { c.send("x"); }},
      {"a large body that stops",
       [&](RawClient& c) {
         c.send(post_head(server, 1024 * 1024) + std::string(128 * 1024, 'x'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port(), "127.0.0.1", 4096);
    const auto start = Clock::now();
    c.start(client);
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
    while (server.server().connections() > 0 && Clock::now() - start < kProgress + 3s) {
      c.keep_on(client);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(server.server().connections(), 0u) << "still open after " << (kProgress + 3s).count();
    EXPECT_GE(Clock::now() - start, kProgress - 50ms);
  }
}

TEST(ProgressTime, ADownloadReadSlowlyAndAnUploadSentSlowlyGoOnForLonger) {
  TestServer server(progress_routes, with_bounds(kProgress));
  server.write_web("big.bin", std::string(512 * 1024, 'b'));
  {
    RawClient reader(server.port(), "127.0.0.1", 4096);
    const auto start = Clock::now();
    reader.send(server.raw("GET", "/big.bin", {"Connection: close"}));
    while (reader.take(8192, 2s) > 0) std::this_thread::sleep_for(10ms);
    EXPECT_GT(Clock::now() - start, 2 * kProgress);
    ASSERT_GE(reader.taken().size(), 512u * 1024);
    EXPECT_EQ(reader.taken().substr(reader.taken().size() - 512 * 1024),
              std::string(512 * 1024, 'b'));
    EXPECT_TRUE(reader.taken().starts_with("HTTP/1.1 200 "));
  }
  {
    // The first 64 KiB at once, then 16 KiB every 100 ms.
    RawClient sender(server.port());
    const auto start = Clock::now();
    EXPECT_TRUE(sender.send(post_head(server, 256 * 1024) + std::string(64 * 1024, 'u')));
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(sender.send(std::string(16 * 1024, 'u')));
    }
    while (sender.take(4096, 2s) > 0) {
    }
    EXPECT_GT(Clock::now() - start, 2 * kProgress);
    EXPECT_TRUE(sender.taken().starts_with("HTTP/1.1 200 ")) << sender.taken();
    EXPECT_TRUE(sender.taken().ends_with("\r\n\r\n262144")) << sender.taken();
  }
}

TEST(ProgressTime, AProvedConnectionMayPauseForItsLongerBound) {
  constexpr auto proved_time = 4 * kProgress;
  ServerOptions options = with_bounds(kProgress);
  options.proved_progress_time = proved_time;
  TestServer server(progress_routes, options);
  struct Case {
    std::string name;
    bool proved;
    std::function<void(RawClient&)> start;
  };
  const std::vector<Case> cases = {
      // The token proves the connection before its body is read.
      {"half a small body, then a pause", true,
       [&](RawClient& c) { c.send(post_head(server, 1024) + std::string(512, 'x')); }},
      {"an endless answer never read, after a change", true,
       [&](RawClient& c) {
         c.send(server.change("POST", "/echo", {"Content-Length: 1"}, "x"));
         c.send(server.raw("GET", "/flood"));
       }},
      {"an endless answer never read, unproved", false,
       [&](RawClient& c) { c.send(server.raw("GET", "/flood")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port(), "127.0.0.1", 4096);
    const auto start = Clock::now();
    c.start(client);
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 0; }, 5 * proved_time));
    const auto lasted = Clock::now() - start;
    if (c.proved) {
      EXPECT_GE(lasted, proved_time - 50ms);
    } else {
      EXPECT_GE(lasted, kProgress - 50ms);
      EXPECT_LT(lasted, proved_time - 50ms);
    }
  }
}

// Whether `request` on `client` is answered with `status`, not refused or cut.
bool answered(Client& client, const std::string& request, int status = 200) {
  try {
    client.send(request);
    return client.read().status == status;
  } catch (const std::exception&) {
    return false;
  }
}

// Every state a client without the token reaches by itself, beside a connection
// that has shown the token and is idle since: a newcomer that shows it too takes
// the stranger's place, whatever the stranger does, and both are served.
TEST(ConnectionLimit, AStrangerGivesItsPlaceToTheTokenInEveryStateItReaches) {
  HeldRoutes routes;
  ServerOptions options = with_bounds(10s, 2);
  options.linger_time = 5s;
  const auto setup = [&](Router& router) {
    routes.setup()(router);
    progress_routes(router);
  };
  struct Case {
    std::string name;
    // Brings a fresh connection into its state; false when it did not get there.
    std::function<bool(const TestServer&, RawClient&)> reach;
    // Answers wait unsent for it: its end is a reset that drops them.
    bool unread = false;
  };
  const std::vector<Case> cases = {
      {"connected, silent", [](const TestServer&, RawClient&) { return true; }},
      {"half a head sent",
       [](const TestServer& s, RawClient& c) {
         return c.send(s.raw("GET", "/a.txt").substr(0, 20));
       }},
      {"answered, idle between requests",
       [](const TestServer& s, RawClient& c) {
         return c.send(s.raw("GET", "/a.txt")) && c.take(4096, 2s) > 0;
       }},
      {"requests pipelined, answers unread",
       [](const TestServer& s, RawClient& c) {
         std::string pipelined;
         for (int i = 0; i < 64; ++i) pipelined += s.raw("GET", "/big.bin");
         return c.send(pipelined) && c.stalled();
       },
       true},
      {"an endless answer unread",
       [](const TestServer& s, RawClient& c) {
         return c.send(s.raw("GET", "/flood")) && c.stalled();
       },
       true},
      {"a WebSocket whose frames go unread",
       [](const TestServer& s, RawClient& c) {
         return c.send(s.raw("GET", "/api/v1/ws",
                             {"Connection: Upgrade", "Upgrade: websocket",
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                              "Sec-WebSocket-Version: 13"})) &&
                c.stalled();
       },
       true},
      {"a change refused, its body still coming",
       [](const TestServer& s, RawClient& c) {
         return c.send(
                    s.raw("POST", "/mark", {"Origin: " + s.origin(), "Content-Length: 1000000"}) +
                    std::string(1000, 'x')) &&
                c.take(4096, 2s) > 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(setup, options);
    server.write_web("a.txt", "alpha");
    server.write_web("big.bin", std::string(512 * 1024, 'b'));
    const std::string with_token =
        server.raw("GET", "/a.txt", {std::string("x-tavorin-token: ") + kToken});
    Client proved(server.port());
    ASSERT_TRUE(answered(proved, with_token));
    RawClient stranger(server.port(), "127.0.0.1", 4096);
    ASSERT_TRUE(c.reach(server, stranger));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 2; }));
    // Within its grace or past it: the newcomer comes from its own address.

    Client newcomer(server.port());
    EXPECT_TRUE(answered(newcomer, server.change("POST", "/mark")));
    EXPECT_EQ(stranger.end(), c.unread ? SocketEnd::reset : SocketEnd::closed);
    EXPECT_TRUE(answered(proved, with_token)) << "the proved connection gave its place";
    EXPECT_TRUE(answered(newcomer, server.raw("GET", "/a.txt")));
  }
}

// A client that never reads makes the server answer about what its window
// takes, not megabytes into the kernel's buffers: its writes then wait on it,
// and the connection becomes one that can give its place.
TEST(ConnectionLimit, AClientThatNeverReadsIsAnsweredLittleAheadOfItsWindow) {
  std::atomic<int> answered_count{0};
  TestServer server(
      [&](Router& router) {
        router.add("GET", "/piece", [&](Request&) -> asio::awaitable<Response> {
          ++answered_count;
          co_return json_response(200, "\"" + std::string(4096, 'p') + "\"");
        });
      },
      with_bounds(10s));
  RawClient client(server.port(), "127.0.0.1", 64 * 1024);
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += server.raw("GET", "/piece");
  ASSERT_TRUE(client.send(pipelined.substr(0, 256 * 1024)));
  ASSERT_TRUE(client.stalled());
  EXPECT_LT(answered_count, 100);
}

// A newcomer's request may be on its way when the next one comes: for its
// grace its place is not taken for any newcomer, of another address or its
// own, and no proved connection goes in its stead. Once its request has come
// the grace is over.
TEST(ConnectionLimit, TheGraceShieldsANewcomerFromEveryone) {
  HeldRoutes routes;
  ServerOptions options = with_bounds(10s, 2);
  options.newcomer_grace = 2s;
  for (const char* next_from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(next_from);
    TestServer server(routes.setup(), options);
    server.write_web("a.txt", "alpha");
    const std::string get = server.raw("GET", "/a.txt");
    Client proved(server.port());
    ASSERT_TRUE(answered(proved, server.change("POST", "/mark")));
    RawClient early(server.port(), "127.0.0.1");
    ASSERT_TRUE(eventually([&] { return server.server().connections() == 2; }));

    RawClient next(server.port(), next_from);
    const auto start = Clock::now();
    ASSERT_TRUE(next.send(get));
    EXPECT_EQ(next.take(4096, 300ms), -1) << "the newcomer took a place";
    EXPECT_EQ(early.take(1, 0ms), -1);
    // The early one's request comes late, yet within its grace: it is
    // served, and only then, idle, does it give its place.
    ASSERT_TRUE(early.send(get));
    EXPECT_GT(early.take(4096, 1s), 0);
    EXPECT_TRUE(early.taken().ends_with("alpha"));
    EXPECT_GT(next.take(4096, 1s), 0);
    EXPECT_LT(Clock::now() - start, options.newcomer_grace);
    EXPECT_EQ(early.end(), SocketEnd::closed);
    EXPECT_TRUE(next.taken().ends_with("alpha")) << next.taken();
    EXPECT_TRUE(answered(proved, server.change("POST", "/mark")));
  }
}

// On the loopback API every local program is one client, whichever loopback
// address it connects from: silent connections from 127.0.0.2-9 wait in the
// one line of 127.0.0.1, behind the page's request, not in lines of their own
// served before it (each of them would then hold the place for its grace).
TEST(ConnectionLimit, OnTheLoopbackAPIEveryLoopbackAddressIsOneClient) {
  HeldRoutes routes;
  ServerOptions options = loopback_options();
  options.linger_time = TestServer::fast_options().linger_time;
  options.max_connections = 1;
  options.newcomer_grace = 5s;
  TestServer server(routes.setup(), options);
  server.write_web("a.txt", "alpha");
  Client holder(server.port());
  holder.send(server.raw("GET", "/hold", {"Connection: close"}));
  ASSERT_TRUE(eventually([&] { return routes.holding == 1; }));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 2; i <= 9; ++i) {
    const std::string source = "127.0.0." + std::to_string(i);
    silent.push_back(std::make_unique<RawClient>(server.port(), source.c_str()));
  }
  ASSERT_TRUE(eventually([&] { return server.server().waiting() == 8; }));
  RawClient page(server.port(), "127.0.0.1");
  ASSERT_TRUE(page.send(server.raw("GET", "/a.txt")));
  ASSERT_TRUE(eventually([&] { return server.server().waiting() == 9; }));

  routes.released = true;
  EXPECT_EQ(holder.read().status, 200);
  EXPECT_GT(page.take(4096, 2s), 0) << "a silent connection had the place";
  EXPECT_TRUE(page.taken().ends_with("alpha")) << page.taken();
}

// A connection from `source` whose connect is begun at once and may still be
// under way: a listener whose backlog is full drops its SYN, and the client
// tries again only a second later.
class Connecting {
 public:
  Connecting(unsigned short port, const char* source)
      : fd_(socket_to(port, source, 0, SOCK_NONBLOCK)) {}
  ~Connecting() { ::close(fd_); }
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;

  // Whether the connect completes within `limit`.
  bool connected(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Every connection is taken off the kernel's queue at once, even while every
// place is busy and nobody can give one: a silent flood far larger than the
// backlog waits in its line, whose bound closes the oldest, and a new
// client's connect completes as quickly as ever.
TEST(ConnectionLimit, TheQueueIsDrainedWhileEveryPlaceIsTaken) {
  HeldRoutes routes;
  ServerOptions options = with_bounds(10s, 2);
  options.line_per_address = 8;
  options.lines_total = 8;
  TestServer server(routes.setup(), options, 16);
  server.write_web("a.txt", "alpha");
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Client>(server.port()));
    busy.back()->send(server.raw("GET", "/hold"));
  }
  ASSERT_TRUE(eventually([&] { return routes.holding == 2; }));

  // In bursts of half the backlog, each given a moment to be taken off it.
  std::vector<std::unique_ptr<Connecting>> flood;
  for (int burst = 0; burst < 8; ++burst) {
    for (int i = 0; i < 8; ++i) {
      flood.push_back(std::make_unique<Connecting>(server.port(), "127.0.0.2"));
      EXPECT_TRUE(flood.back()->connected(200ms))
          << "connection " << flood.size() << " found the backlog full";
    }
    std::this_thread::sleep_for(20ms);
  }
  Connecting fresh(server.port(), "127.0.0.3");
  ASSERT_TRUE(fresh.connected(200ms));
  const std::string get = server.raw("GET", "/a.txt");
  ASSERT_EQ(::send(fresh.fd(), get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  EXPECT_TRUE(eventually([&] { return server.server().waiting() <= 8; }));

  // Once a place comes free, the one that spoke is served.
  routes.released = true;
  for (auto& c : busy) EXPECT_EQ(c->read().status, 200);
  pollfd answer{fresh.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 2000), 1);
  char head[12] = {};
  EXPECT_EQ(::recv(fresh.fd(), head, sizeof head, 0), ssize_t(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");
}

// Every client of the loopback API comes from 127.0.0.1: a local program with
// more connections that never read than there are places keeps a line of them
// ahead of the page's new connection. Places change hands there as soon as one
// can be had, so the page does not wait out a pace step for each of them.
TEST(ConnectionLimit, ThePageGetsPastALocalLineOfClientsThatNeverRead) {
  auto log = std::make_shared<CapturedLog::Lines>();
  auto log_guard = capture_log(log);
  ServerOptions options = loopback_options();
  options.linger_time = TestServer::fast_options().linger_time;
  options.max_connections = 8;
  TestServer server(
      [](Router& router) {
        router.add("GET", "/piece", [](Request&) -> asio::awaitable<Response> {
          co_return json_response(200, "\"" + std::string(4096, 'p') + "\"");
        });
      },
      options);
  server.write_web("a.txt", "alpha");
  std::string pipelined;
  for (int i = 0; i < 64; ++i) pipelined += server.raw("GET", "/piece");
  std::vector<std::unique_ptr<RawClient>> unread;
  for (int i = 0; i < 64; ++i) {
    unread.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1", 4096));
    ASSERT_TRUE(unread.back()->send(pipelined));
  }

  // A pace of one place a step would keep the page behind the 56 in the line
  // for 56 steps (3.5 s at 16 a second).
  const auto start = Clock::now();
  Client page(server.port());
  page.send(server.raw("GET", "/a.txt"));
  const Reply answer = page.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "alpha");
  EXPECT_LT(Clock::now() - start, 1500ms);
  log_guard.reset();
  EXPECT_FALSE(lines_with(log, kLimitWarning).empty()) << "the flood went unsaid";
}

// Once no place can be had, connections wait in their addresses' lines, and the
// lines are served in turn, not in the order the connections came: one from an
// address that came after four from another is served right after the first
// of those.
TEST(ConnectionLimit, TheLinesAreServedInTurn) {
  TestServer server(
      [](Router& router) {
        router.add("GET", "/slow", [](Request&) -> asio::awaitable<Response> {
          co_await sleep_for(kHeadTime);
          co_return json_response(200, "1");
        });
      },
      with_bounds(10s, 1));
  server.write_web("a.txt", "alpha");
  const std::string slow = server.raw("GET", "/slow", {"Connection: close"});
  Client first(server.port());
  first.send(slow);
  ASSERT_TRUE(eventually([&] { return server.server().connections() == 1; }));
  std::vector<std::unique_ptr<RawClient>> many;
  for (std::size_t i = 0; i < 4; ++i) {
    many.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(many.back()->send(slow));
    ASSERT_TRUE(eventually([&] { return server.server().waiting() == i + 1; }));
  }
  RawClient later(server.port(), "127.0.0.3");
  ASSERT_TRUE(later.send(server.raw("GET", "/a.txt", {"Connection: close"})));
  ASSERT_TRUE(eventually([&] { return server.server().waiting() == 5; }));

  EXPECT_EQ(first.read().body, "1");
  EXPECT_GT(later.take(4096, 5s), 0);
  EXPECT_TRUE(later.taken().ends_with("alpha")) << later.taken();
  EXPECT_GT(many[0]->take(4096, 0ms), 0) << "the first of the four came first";
  EXPECT_EQ(many[1]->take(4096, 0ms), -1) << "the second of the four came before the other line";
  for (auto& c : many) {
    while (c->take(4096, 5s) > 0) {
    }
    EXPECT_TRUE(c->taken().ends_with("1")) << c->taken();
  }
}

TEST(ConnectionsPerAddress, OneAddressHoldsItsShareAndNoMore) {
  auto log = std::make_shared<CapturedLog::Lines>();
  auto log_guard = capture_log(log);
  HeldRoutes routes;
  ServerOptions options = with_bounds(10s);
  options.max_per_address = 4;
  options.line_per_address = 3;
  TestServer server(routes.setup(), options);
  server.write_web("a.txt", "alpha");
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    ASSERT_TRUE(eventually([&] { return server.server().connections() == std::size_t(i) + 1; }));
  }
  past_grace();

  // A fifth from that address takes the place of its own that has waited longest.
  held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
  EXPECT_EQ(held.front()->take(1, 2s), 0) << "the longest idle one was kept";
  held.erase(held.begin());
  EXPECT_TRUE(held.back()->send(server.raw("GET", "/a.txt")));
  EXPECT_GT(held.back()->take(4096, 2s), 0);
  EXPECT_TRUE(held.back()->taken().ends_with("alpha"));
  EXPECT_TRUE(eventually([&] { return server.server().connections() == 4; }));

  // With all four busy, further ones from that address wait in its line of
  // three, which gives up its oldest silent one for each newer, while other
  // addresses are served at once; refusals in turn cost the log one line at
  // once and the sum of the rest at the interval.
  for (auto& c : held) c->send(server.raw("GET", "/hold"));
  ASSERT_TRUE(eventually([&] { return routes.holding == 4; }));
  constexpr int kTurns = 50;
  std::vector<std::unique_ptr<RawClient>> lined;
  for (int i = 0; i < kTurns; ++i) {
    lined.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    if (i >= 3) {
      EXPECT_EQ(lined[i - 3]->take(1, 2s), 0) << "a line of more than three";
    }
    Client other(server.port());
    other.send(server.raw("GET", "/a.txt"));
    EXPECT_EQ(other.read().body, "alpha");
  }
  EXPECT_EQ(server.server().waiting(), 3u);
  // The last three still wait, and ask; once the four have answered, idle,
  // they give their places to them.
  for (int i = kTurns - 3; i < kTurns; ++i) {
    EXPECT_EQ(lined[i]->take(1, 0ms), -1) << i;
    EXPECT_TRUE(lined[i]->send(server.raw("GET", "/a.txt")));
  }
  routes.released = true;
  for (auto& c : held) EXPECT_GT(c->take(4096, 2s), 0);
  for (int i = kTurns - 3; i < kTurns; ++i) {
    EXPECT_GT(lined[i]->take(4096, 2s), 0) << i;
    EXPECT_TRUE(lined[i]->taken().ends_with("alpha")) << lined[i]->taken();
  }

  log_guard.reset();
  const auto refusals = lines_with(
      log, "WARN tavorin_agent::http: HTTP connection refused; too many from one address");
  ASSERT_EQ(refusals.size(), 2u) << "one at once, the rest summed when the log stops";
  int refused = 0;
  for (const auto& line : refusals) {
    EXPECT_NE(line.find("address=127.0.0.1:" + std::to_string(server.port()) + " limit=3 refused="),
              std::string::npos)
        << line;
    refused += std::stoi(line.substr(line.find("refused=") + 8));
  }
  EXPECT_EQ(refused, kTurns - 3);
}

// The server in a child process whose soft descriptor limit is 64, so that the
// idle clients of the parent would exhaust it.
class StarvedServer {
 public:
  explicit StarvedServer(ServerOptions options) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      {
        TestServer server({}, options);
        server.write_web("index.html", "<html></html>");
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        const unsigned short port = server.port();
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(2);
        char byte;
        while (::read(stop[0], &byte, 1) < 0 && errno == EINTR) {
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(ready[0]);
  }
  ~StarvedServer() {
    ::close(stop_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  unsigned short port() const { return port_; }
  std::size_t open_descriptors() const {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
      ++n;
    return n;
  }
  std::string request(const std::string& target) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  unsigned short port_ = 0;
};

TEST(DescriptorBudget, IdleClientsNeitherSilenceThePageForLongNorTakeTheDescriptorsItsFilesNeed) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 512 && own.rlim_max >= 512) {
    own.rlim_cur = 512;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  constexpr auto head_time = 1500ms;
  ServerOptions options = with_bounds(head_time);
  options.descriptor_reserve = 16;
  StarvedServer server(options);
  ASSERT_NE(server.port(), 0);

  // The page has a connection and its first file before the flood.
  Client page(server.port());
  page.send(server.request("/index.html"));
  EXPECT_EQ(page.read().status, 200);

  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(server.port()));
  ASSERT_TRUE(eventually([&] { return server.open_descriptors() >= 64 - 16; }));

  // The connections stopped short of the limit: the file can still be opened.
  page.send(server.request("/index.html"));
  const Reply during = page.read();
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body, "<html></html>");
  EXPECT_LT(server.open_descriptors(), 64u);

  // A new page connection queues behind all the idle ones, yet the first head time
  // frees the descriptors and the idle clients queued since then are closed on accept.
  Client fresh(server.port());
  const auto start = Clock::now();
  fresh.send(server.request("/index.html"));
  const Reply answer = fresh.read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<html></html>");
  EXPECT_LT(Clock::now() - start, head_time + 1s);
}

}  // namespace
}  // namespace http::test
