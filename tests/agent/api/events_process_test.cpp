// The change stream in the real agent: a signal's stop does not wait for an open stream.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "http/support.hpp"
#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "protocol/json.hpp"
#include "ws_client.hpp"

namespace {

using http::test::Client;
using http::test::WsClient;

// The agent is started with port 0 for HTTP and TCP, so the test learns the real HTTP port from
// the ready line the child prints.
TEST(EventsProcess, SigtermWithAnOpenStreamEndsItGoingAwayAndExitsZero) {
  TempDir dir("tavorin-events");
  std::filesystem::create_directories(dir.path() / "web");
  AgentChild child({"--data-dir", (dir.path() / "data").string(), "--no-mdns", "--http-port", "0",
                    "--tcp-port", "0", "--web-dir", (dir.path() / "web").string()});
  const auto line = child.ready_line();
  // An empty result means the child printed no ready line; its stderr is shown and the test stops.
  ASSERT_TRUE(line) << child.err();
  const std::string prefix = "http://127.0.0.1:";
  const auto at = line->find(prefix);
  ASSERT_NE(at, std::string::npos) << *line;
  // stoi reads the digits right after the prefix and stops at the first non-digit, so any text
  // after the port is ignored.
  const auto port = static_cast<unsigned short>(std::stoi(line->substr(at + prefix.size())));
  const std::string host = "127.0.0.1:" + std::to_string(port);

  Client session(port);
  session.send("GET /api/v1/session HTTP/1.1\r\nHost: " + host +
               "\r\nsec-fetch-site: same-origin\r\n\r\n");
  // The first member of the session answer holds the token, which must be offered next to the
  // subprotocol for the upgrade to be accepted.
  const auto token = protocol::json::parse(session.read().body).members.at(0).value.text;

  WsClient stream(
      port, http::test::upgrade_request(
                host, {"Origin: http://" + host, "Sec-WebSocket-Protocol: tavorin, " + token}));
  ASSERT_EQ(stream.answer().status, 101);

  // The signal arrives while the stream is still open, so shutdown must end the stream itself
  // instead of waiting for the page to close it.
  child.signal(SIGTERM);
  // The drain's "going away" Close, then the end of the connection.
  const auto close = stream.next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, WsClient::kClose);
  EXPECT_EQ(close->payload, std::string("\x03\xe9"));
  // wait gives the child's exit status, and stderr is printed if that status is not zero.
  EXPECT_EQ(child.wait(), 0) << child.err();
}

}  // namespace
