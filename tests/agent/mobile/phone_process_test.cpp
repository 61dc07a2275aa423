// The real agent's stop with a phone browser waiting for approval.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "protocol/json.hpp"
#include "support.hpp"

namespace {

using http::test::Client;
using http::test::Reply;

Reply exchange(const std::string& address, unsigned short port, const std::string& request) {
  Client client(address, port);
  client.send(request);
  return client.read();
}

TEST(PhoneProcess, SigtermWithABrowserPendingExitsZeroAndClosesThePort) {
  TempDir dir("tavorin-phone");
  const auto web = dir.path() / "web";
  std::filesystem::create_directories(web / "mobile");
  for (const char* name : {"index.html", "main.js", "style.css"})
    std::ofstream(web / "mobile" / name) << name;
  AgentChild child({"--data-dir", (dir.path() / "data").string(), "--no-mdns", "--http-port", "0",
                    "--tcp-port", "0", "--web-dir", web.string()});
  const auto line = child.ready_line();
  ASSERT_TRUE(line) << child.err();
  const std::string prefix = "http://127.0.0.1:";
  const auto at = line->find(prefix);
  ASSERT_NE(at, std::string::npos) << *line;
  const auto port = static_cast<unsigned short>(std::stoi(line->substr(at + prefix.size())));
  const std::string host = "127.0.0.1:" + std::to_string(port);

  const Reply session = exchange(
      "127.0.0.1", port,
      "GET /api/v1/session HTTP/1.1\r\nHost: " + host + "\r\nsec-fetch-site: same-origin\r\n\r\n");
  const auto token = protocol::json::parse(session.body).members.at(0).value.text;

  const std::string body = R"({"address":"10.77.0.1"})";
  const Reply opened = exchange("127.0.0.1", port,
                                "POST /api/v1/mobile HTTP/1.1\r\nHost: " + host +
                                    "\r\nOrigin: http://" + host + "\r\nx-tavorin-token: " + token +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const auto url_at = opened.body.find("http://10.77.0.1:");
  ASSERT_NE(url_at, std::string::npos) << opened.body;
  const auto url = opened.body.substr(url_at, opened.body.find('"', url_at) - url_at);
  const auto phone_port = static_cast<unsigned short>(std::stoi(url.substr(17)));
  const std::string invite = url.substr(url.find('#') + 1);
  const std::string phone_host = "10.77.0.1:" + std::to_string(phone_port);

  const std::string claim = R"({"invite":")" + invite + "\"}";
  const Reply claimed = exchange(
      "10.77.0.1", phone_port,
      "POST /mobile/claim HTTP/1.1\r\nHost: " + phone_host + "\r\nOrigin: http://" + phone_host +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(claim.size()) +
          "\r\n\r\n" + claim);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_NE(claimed.body.find(R"("phase":"pending")"), std::string::npos) << claimed.body;

  // A phone connection left open does not hold the stop.
  Client idle("10.77.0.1", phone_port);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_THROW(Client("10.77.0.1", phone_port), std::runtime_error);
}

}  // namespace
