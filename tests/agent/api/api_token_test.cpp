// The API token as a page sees it across runs of the real agent.
#include <signal.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/support.hpp"
#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "protocol/json.hpp"

namespace {

using http::test::Client;
using http::test::Reply;

// Runs the real agent as a child process on a given data directory, on ephemeral HTTP and TCP
// ports and with mDNS off. The constructor takes the HTTP port from the ready line. The destructor
// sends SIGTERM and waits, so a second run on the same directory starts only after the first has
// exited.
struct AgentRun {
  AgentChild child;
  unsigned short port = 0;

  explicit AgentRun(const std::filesystem::path& data)
      : child({"--data-dir", data.string(), "--no-mdns", "--http-port", "0", "--tcp-port", "0",
               "--web-dir", (data.parent_path() / "web").string()}) {
    const auto line = child.ready_line();
    if (!line) throw std::runtime_error("no ready line: " + child.err());
    const std::string prefix = "http://127.0.0.1:";
    const auto at = line->find(prefix);
    if (at == std::string::npos) throw std::runtime_error("no origin in: " + *line);
    port = static_cast<unsigned short>(std::stoi(line->substr(at + prefix.size())));
  }
  ~AgentRun() {
    child.signal(SIGTERM);
    child.wait();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  Reply send(const std::string& request) const {
    Client client(port);
    client.send(request);
    return client.read();
  }
  // The token is fetched the way a page would fetch it: a same-origin fetch header and no token.
  // It is the first member of the answer.
  std::string token() const {
    const auto reply = send("GET /api/v1/session HTTP/1.1\r\nHost: " + host() +
                            "\r\nsec-fetch-site: same-origin\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return protocol::json::parse(reply.body).members.at(0).value.text;
  }
  // A token-guarded call that sends both the Origin and the token header and returns only the
  // status, so a stale token shows up as 403.
  int rename(const std::string& token, const std::string& name) const {
    const std::string body = R"({"name":")" + name + R"("})";
    return send("PATCH /api/v1/device HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" +
                host() + "\r\nx-tavorin-token: " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body)
        .status;
  }
};

TEST(ApiToken, SameTokenWithinARunAndANewOneAfterARestart) {
  TempDir dir("tavorin-api-token");
  const auto data = dir.path() / "data";
  std::string first;
  {
    AgentRun run(data);
    first = run.token();
    // The token has 64 characters.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(run.token(), first);
    EXPECT_EQ(run.rename(first, "Before"), 200);
  }
  AgentRun run(data);
  const std::string second = run.token();
  // A restart issues a new token and stops accepting the old one.
  EXPECT_NE(second, first);
  EXPECT_EQ(run.rename(first, "Stale"), 403);
  EXPECT_EQ(run.rename(second, "After"), 200);
}

}  // namespace
