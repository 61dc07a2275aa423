// The page's change stream on the real router and server over loopback sockets:
// who may open it, what each change sends, and how it ends.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/api/api.hpp"
#include "agent/api/events.hpp"
#include "agent/updates/updater.hpp"
#include "api_fixture.hpp"
#include "ws_client.hpp"

namespace api_test {
namespace {

using http::test::Frame;
using http::test::kToken;
using http::test::upgrade_request;
using http::test::WsClient;

const std::string kChanged = R"({"type":"changed"})";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string offer(const std::string& list) {
  return "Sec-WebSocket-Protocol: " + list;
}

// A stream as a page opens it: own Origin, "tavorin" and the token offered.
std::string page_request(const ApiAgent& agent) {
  return upgrade_request(agent.host(),
                         {"Origin: " + agent.origin(), offer(std::string("tavorin, ") + kToken)});
}

// Opens a stream and checks that it was accepted.
std::unique_ptr<WsClient> open_stream(ApiAgent& agent, unsigned short port = 0) {
  auto client = std::make_unique<WsClient>(port ? port : agent.port(), page_request(agent));
  EXPECT_EQ(client->answer().status, 101) << client->answer().body;
  return client;
}

// Takes frames until none comes for `quiet`; each must be the change frame.
std::size_t count_changes(WsClient& client, std::chrono::milliseconds quiet = 300ms) {
  std::size_t n = 0;
  while (auto frame = client.next(quiet)) {
    EXPECT_EQ(frame->opcode, WsClient::kText);
    EXPECT_EQ(frame->payload, kChanged);
    if (frame->opcode != WsClient::kText) break;
    ++n;
  }
  return n;
}

// Waits until the state has `n` receivers (the fixture's own counts as one).
bool receivers_become(ApiAgent& agent, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (agent.state().events.receiver_count() == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Events, WhoMayOpenTheStream) {
  ApiLog log;
  ApiAgent agent;
  const std::string own = "Origin: " + agent.origin();
  const std::string token = kToken;
  const std::string token_rejected = R"({"error":"WebSocket token rejected"})";
  const std::string framework = R"({"error":"request rejected"})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int status;
    std::string body;
    std::string method = "GET";
    std::string version = "HTTP/1.1";
    bool upgrade = true;
  };
  const std::vector<Case> cases = {
      {"tavorin first", {own, offer("tavorin, " + token)}, 101, ""},
      {"token first, no blank", {own, offer(token + ",tavorin")}, 101, ""},
      {"among others with blanks", {own, offer("x , tavorin ,\t" + token)}, 101, ""},
      {"on two lines", {own, offer("tavorin"), offer(token)}, 101, ""},
      {"token alone", {own, offer(token)}, 400, token_rejected},
      {"tavorin alone", {own, offer("tavorin")}, 400, token_rejected},
      {"wrong token", {own, offer("tavorin, wrong")}, 400, token_rejected},
      {"subprotocol in upper case", {own, offer("TAVORIN, " + token)}, 400, token_rejected},
      {"token in upper case", {own, offer("tavorin, " + upper(token))}, 400, token_rejected},
      {"token with a suffix", {own, offer("tavorin, " + token + "0")}, 400, token_rejected},
      {"no protocol", {own}, 400, token_rejected},
      {"non-ASCII byte", {own, offer("tavorin, " + token + ", caf\xc3\xa9")}, 400, token_rejected},
      {"no Origin", {offer("tavorin, " + token)}, 400, R"({"error":"WebSocket origin rejected"})"},
      {"foreign Origin",
       {"Origin: http://127.0.0.1:1", offer("tavorin, " + token)},
       403,
       R"({"error":"local origin or authentication rejected"})"},
      {"plain GET", {own, offer("tavorin, " + token)}, 400, framework, "GET", "HTTP/1.1", false},
      {"POST",
       {own, "x-tavorin-token: " + token, offer("tavorin, " + token)},
       405,
       framework,
       "POST"},
      {"HTTP/1.0", {own, offer("tavorin, " + token)}, 426, framework, "GET", "HTTP/1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    if (c.upgrade) {
      request = upgrade_request(agent.host(), c.lines, c.method, "/api/v1/ws", c.version);
    } else {
      request = "GET /api/v1/ws HTTP/1.1\r\nHost: " + agent.host() + "\r\n";
      for (const auto& line : c.lines) request += line + "\r\n";
      request += "\r\n";
    }
    WsClient client(agent.port(), request);
    const auto& answer = client.answer();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    for (const auto& [name, value] : answer.headers)
      EXPECT_EQ(value.find(token), std::string::npos) << name;
    EXPECT_FALSE(answer.has("server")) << "no answer names the server";
    if (c.status == 101) {
      EXPECT_EQ(answer.header("sec-websocket-protocol"), "tavorin");
      http::test::expect_security_headers(answer);
    } else if (c.status != 403) {
      EXPECT_EQ(answer.header("content-type"), "application/json");
      EXPECT_FALSE(answer.has("allow"));
    }
  }
  // Refusals subscribe nothing: only the fixture's own receiver is left.
  EXPECT_TRUE(receivers_become(agent, 1));
  EXPECT_EQ(log.matching({"DEBUG", "API request failed", "WebSocket origin rejected"}).size(), 1u);
  EXPECT_EQ(log.matching({"DEBUG", "API request failed", "WebSocket token rejected"}).size(), 8u);
}

// A stream opened with the token marks its connection proved: at the server's
// limits the page's stream gives its place last.
TEST(Events, OnlyAStreamThatShowsTheTokenProvesItsConnection) {
  ApiLog log;
  ApiAgent agent;
  struct Note final : http::ConnectionNote {
    int proved = 0;
    void prove() override { ++proved; }
    bool has_proved() const override { return proved > 0; }
    bool client_gone() override { return false; }
  };
  for (const auto& [offered, proved] : {std::pair{std::string("tavorin, ") + kToken, 1},
                                        std::pair{std::string("tavorin, wrong"), 0}}) {
    SCOPED_TRACE(offered);
    Note note;
    http::Request request;
    request.method = "GET";
    request.target = "/api/v1/ws";
    for (const auto& [name, value] : {std::pair{"host", agent.host()},
                                      {"origin", agent.origin()},
                                      {"connection", "Upgrade"},
                                      {"upgrade", "websocket"},
                                      {"sec-websocket-version", "13"},
                                      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                      {"sec-websocket-protocol", offered}})
      request.headers.add(name, value);
    request.connection = &note;
    try {
      agent.runtime().run(api::events(agent.shared_state(), {}, request));
    } catch (const std::exception&) {
      // The refusal's answer is the router's business.
    }
    EXPECT_EQ(note.proved, proved);
  }
}

TEST(Events, EveryChangeGivesOneFrameOnEveryStream) {
  ApiAgent agent;
  auto first = open_stream(agent);
  // Sent before the page has said anything: the subscription was made before the 101.
  agent.state().events.send();
  EXPECT_EQ(count_changes(*first), 1u);

  auto second = open_stream(agent);
  EXPECT_EQ(agent.call("PATCH", "/api/v1/device", R"({"name":"Renamed"})").status, 200);
  EXPECT_EQ(count_changes(*first), 1u);
  EXPECT_EQ(count_changes(*second), 1u);

  for (const char* name : {"One", "Two", "Three"})
    EXPECT_EQ(
        agent.call("PATCH", "/api/v1/device", std::string(R"({"name":")") + name + "\"}").status,
        200);
  EXPECT_EQ(count_changes(*first), 3u);
  EXPECT_EQ(count_changes(*second), 3u);
}

TEST(Events, APageThatFellBehindIsStillTold) {
  ApiAgent agent;
  auto client = open_stream(agent);
  for (int i = 0; i < 200; ++i) agent.state().events.send();
  const std::size_t frames = count_changes(*client);
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 200u);
  // Still open: the next change gives exactly one more frame.
  agent.state().events.send();
  EXPECT_EQ(count_changes(*client), 1u);
}

TEST(Events, FramesFromThePageChangeNothingUntilItsClose) {
  ApiAgent agent;
  auto client = open_stream(agent);
  client->send(WsClient::kText, "hello");
  client->send(WsClient::kBinary, std::string("\x00\xff", 2));
  client->send(WsClient::kPing, "are you there");
  const auto pong = client->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, WsClient::kPong);
  EXPECT_EQ(pong->payload, "are you there");
  agent.state().events.send();
  EXPECT_EQ(count_changes(*client), 1u);

  client->send(WsClient::kClose, "\x03\xe8");
  // The WebSocket layer answers the Close and ends its side of the connection;
  // once the page has closed its own, the stream is gone.
  const auto reply = client->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, WsClient::kClose);
  const auto end = client->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->opcode, Frame::end);
  client.reset();
  EXPECT_TRUE(receivers_become(agent, 1));
}

// The fixture's router keeps its Updater to itself: this serves the same state
// through a router whose Updater the test holds, as start-up does.
class HandedOffServer {
 public:
  explicit HandedOffServer(ApiAgent& agent)
      : agent_(agent),
        updater_(updates::Updater::create(agent.data_dir() / "web", agent.data_dir(), 0, {})) {
    boost::asio::ip::tcp::acceptor listener(
        agent.runtime().executor(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    server_ = std::make_unique<http::Server>(
        agent.runtime().executor(), std::move(listener),
        api::router(agent.shared_state(), agent.data_dir() / "web", updater_),
        http::test::TestServer::fast_options());
    server_->start();
  }
  ~HandedOffServer() {
    server_->drain();
    agent_.runtime().run(server_->drained());
  }

  unsigned short port() const { return port_; }
  void hand_off() const { updater_.cancel().cancel(); }

 private:
  ApiAgent& agent_;
  updates::Updater updater_;
  unsigned short port_ = 0;
  std::unique_ptr<http::Server> server_;
};

TEST(Events, AHandedOffUpdateEndsEveryStreamWithoutAClose) {
  ApiAgent agent;
  HandedOffServer server(agent);
  auto first = open_stream(agent, server.port());
  auto second = open_stream(agent, server.port());
  agent.state().events.send();
  EXPECT_EQ(count_changes(*first), 1u);
  EXPECT_EQ(count_changes(*second), 1u);

  server.hand_off();
  auto late = open_stream(agent, server.port());
  for (auto* client : {first.get(), second.get(), late.get()}) {
    // No Close frame: the very next thing is the end of the connection.
    const auto end = client->next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->opcode, Frame::end);
  }
  EXPECT_TRUE(receivers_become(agent, 1));
}

}  // namespace
}  // namespace api_test
