// The real agent's stop with a phone session open: a browser waiting for
// approval, or files exchanged both ways.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main/agent_child.hpp"
#include "main/temp_dir.hpp"
#include "protocol/json.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using http::test::Client;
using http::test::Reply;

Reply exchange(const std::string& address, unsigned short port, const std::string& request) {
  Client client(address, port);
  client.send(request);
  return client.read();
}

std::string lines(const std::vector<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out;
}

// A running agent with a phone session open on 10.77.0.1 and claimed.
class PhoneAgent {
 public:
  PhoneAgent() {
    const auto web = dir_.path() / "web";
    fs::create_directories(web / "mobile");
    for (const char* name : {"index.html", "main.js", "style.css"})
      std::ofstream(web / "mobile" / name) << name;
    // Port 0 for both listeners lets the system pick free ports, so the real HTTP port has to be
    // parsed from the ready line below.
    child_.emplace(std::vector<std::string>{"--data-dir", data().string(), "--no-mdns",
                                            "--http-port", "0", "--tcp-port", "0", "--web-dir",
                                            web.string()});
    const auto line = child_->ready_line();
    // A constructor cannot use ASSERT, so a missing ready line throws, and the message carries the
    // child's stderr.
    if (!line) throw std::runtime_error("no ready line: " + child_->err());
    const std::string prefix = "http://127.0.0.1:";
    port_ =
        static_cast<unsigned short>(std::stoi(line->substr(line->find(prefix) + prefix.size())));
    // The token is taken as the text of the first JSON member, so this relies on the order of
    // members in the session reply.
    const Reply session = desktop("GET", "/api/v1/session", {"sec-fetch-site: same-origin"});
    token_ = protocol::json::parse(session.body).members.at(0).value.text;

    // Opening goes through desktop(), so this POST carries Origin and the token. Any status other
    // than 200 throws with the body.
    const Reply opened = desktop("POST", "/api/v1/mobile", {"Content-Type: application/json"},
                                 R"({"address":"10.77.0.1"})");
    if (opened.status != 200) throw std::runtime_error("open: " + opened.body);
    const auto url_at = opened.body.find("http://10.77.0.1:");
    const auto url = opened.body.substr(url_at, opened.body.find('"', url_at) - url_at);
    phone_port = static_cast<unsigned short>(std::stoi(url.substr(17)));
    const std::string invite = url.substr(url.find('#') + 1);
    // The claim reply is kept in a public field, so tests can check its status and phase, and
    // approve() can read the code from it.
    claimed = phone("POST", "/mobile/claim", {"Content-Type: application/json"},
                    R"({"invite":")" + invite + "\"}");
    // Only the name=value part before the first ';' is kept. A reply without Set-Cookie leaves
    // just "Cookie: " with nothing after it.
    const std::string set = claimed.header("set-cookie").value_or("");
    cookie = "Cookie: " + set.substr(0, set.find(';'));
  }

  AgentChild& child() { return *child_; }
  fs::path data() const { return dir_.path() / "data"; }

  // A request to the local API with its Host, and Origin and token for a change.
  Reply desktop(const std::string& method, const std::string& target,
                std::vector<std::string> headers, const std::string& body = "") const {
    // Host comes first. Only non-GET requests also get Origin and the x-tavorin-token header, so
    // GETs such as the session fetch carry neither.
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    headers.insert(headers.begin(), "Host: " + host);
    if (method != "GET")
      headers.insert(headers.end(), {"Origin: http://" + host, "x-tavorin-token: " + token_});
    // Content-Length is always sent, even as 0, so the server never has to guess where an empty
    // body ends.
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return exchange("127.0.0.1", port_,
                    method + " " + target + " HTTP/1.1\r\n" + lines(headers) + "\r\n" + body);
  }
  // A request to the phone listener with its Host and Origin.
  Reply phone(const std::string& method, const std::string& target,
              std::vector<std::string> headers, const std::string& body = "") const {
    // Host and Origin name the phone listener's own address and port. No token is added, and
    // callers pass the session cookie in `headers`.
    const std::string host = "10.77.0.1:" + std::to_string(phone_port);
    headers.insert(headers.begin(), {"Host: " + host, "Origin: http://" + host});
    headers.push_back("Content-Length: " + std::to_string(body.size()));
    return exchange("10.77.0.1", phone_port,
                    method + " " + target + " HTTP/1.1\r\n" + lines(headers) + "\r\n" + body);
  }

  // The desktop approves the claimed browser, for this session only.
  Reply approve() const {
    // The comparison code is read as the second member of the claim reply, so this relies on
    // member order. The approval is sent with remember set to false.
    const std::string code = protocol::json::parse(claimed.body).members.at(1).value.text;
    return desktop("POST", "/api/v1/mobile/approve", {"Content-Type: application/json"},
                   R"({"code":")" + code + R"(","remember":false})");
  }

  // Set by the constructor from the opening URL, and read by tests that open their own connections
  // to the phone listener.
  unsigned short phone_port = 0;
  Reply claimed;
  std::string cookie;  // "Cookie: name=token" of the session cookie

 private:
  // Declared before child_, so members are destroyed in reverse order: the agent process is
  // handled before its data and web folders are removed.
  TempDir dir_{"tavorin-phone"};
  // Kept in an optional so the child can be started only after the web folder exists.
  std::optional<AgentChild> child_;
  unsigned short port_ = 0;
  std::string token_;
};

TEST(PhoneProcess, SigtermWithABrowserPendingExitsZeroAndClosesThePort) {
  PhoneAgent agent;
  ASSERT_EQ(agent.claimed.status, 200) << agent.claimed.body;
  ASSERT_NE(agent.claimed.body.find(R"("phase":"pending")"), std::string::npos)
      << agent.claimed.body;

  // A phone connection left open does not hold the stop.
  Client idle("10.77.0.1", agent.phone_port);
  // The idle connection is still open when SIGTERM arrives. The stop must not wait for it.
  agent.child().signal(SIGTERM);
  EXPECT_EQ(agent.child().wait(), 0) << agent.child().err();
  // Once the process has exited, a new connect to the phone port has to fail, and the Client
  // constructor reports that by throwing.
  EXPECT_THROW(Client("10.77.0.1", agent.phone_port), std::runtime_error);
}

TEST(PhoneProcess, SigtermDropsTheStagedFileAndKeepsTheReceivedOne) {
  PhoneAgent agent;
  const Reply approved = agent.approve();
  ASSERT_EQ(approved.status, 200) << approved.body;
  // Builds a multipart body with boundary B and a single "file" part, for example
  // "--B\r\n...filename=\"s.txt\"\r\n\r\ns\r\n--B--\r\n".
  const auto form = [](const std::string& name, const std::string& data) {
    return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
           "\"\r\n\r\n" + data + "\r\n--B--\r\n";
  };
  const std::string type = "Content-Type: multipart/form-data; boundary=B";
  const Reply staged = agent.desktop("POST", "/api/v1/mobile/files", {type}, form("s.txt", "s"));
  ASSERT_EQ(staged.status, 200) << staged.body;
  const Reply received =
      agent.phone("POST", "/mobile/files", {type, agent.cookie}, form("r.txt", "r"));
  ASSERT_EQ(received.status, 200) << received.body;
  const auto id_of = [](const Reply& r) {
    return protocol::json::parse(r.body).members.at(0).value.text;
  };
  // Draft names begin with this prefix. After the stop, no entry in the spool folder may carry it.
  const std::string draft_start = ".tavorin-mobile-";
  // A received file is saved in downloads as "<id>-<name>", where the id is the first member of
  // the upload reply.
  const fs::path saved = agent.data() / "downloads" / (id_of(received) + "-r.txt");
  ASSERT_TRUE(fs::exists(saved));
  bool spooled = false;
  // The staged desktop file is expected in the spool folder as a name ending in its id followed by
  // ".part".
  for (const auto& entry : fs::directory_iterator(agent.data() / "spool"))
    spooled = spooled || entry.path().filename().string().ends_with(id_of(staged) + ".part");
  ASSERT_TRUE(spooled);

  agent.child().signal(SIGTERM);
  EXPECT_EQ(agent.child().wait(), 0) << agent.child().err();
  // After a clean stop, the spool keeps no draft, while the phone's finished file stays in
  // downloads.
  for (const auto& entry : fs::directory_iterator(agent.data() / "spool"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(draft_start)) << entry.path();
  EXPECT_TRUE(fs::exists(saved));
}

// An upload the phone has begun and not finished when the agent stops: the
// phone listener's task ends before the runtime goes, so nothing of the
// server, its connections or the session is left behind (a sanitizer build
// would report it and exit 1), and the stop does not wait on the phone.
TEST(PhoneProcess, SigtermWithAPhoneUploadOpenExitsZero) {
  PhoneAgent agent;
  const Reply approved = agent.approve();
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string host = "10.77.0.1:" + std::to_string(agent.phone_port);
  // Only 64 KiB of the part is sent, while Content-Length declares 10,000,000 bytes. The upload
  // therefore stays open, with the server waiting for the rest.
  const std::string part =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.bin\"\r\n\r\n" +
      std::string(64 * 1024, 'u');
  Client uploading("10.77.0.1", agent.phone_port);
  uploading.send("POST /mobile/files HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                 "\r\n" + agent.cookie +
                 "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 10000000"
                 "\r\n\r\n" +
                 part);
  // The upload holds the session's lock once its draft exists.
  bool drafting = false;
  // Polls up to 200 times at 25 ms, about 5 s in all, until the upload's draft file appears in
  // downloads.
  for (int i = 0; i < 200 && !drafting; ++i) {
    for (const auto& entry : fs::directory_iterator(agent.data() / "downloads"))
      drafting = drafting || entry.path().filename().string().starts_with(".tavorin-mobile-");
    if (!drafting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(drafting);

  const auto stopped_at = std::chrono::steady_clock::now();
  agent.child().signal(SIGTERM);
  EXPECT_EQ(agent.child().wait(), 0) << agent.child().err();
  // The stop has to finish within 8 s even though the upload is still waiting for most of its
  // body.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(8));
  // The unfinished upload's draft must be gone from downloads after the stop.
  for (const auto& entry : fs::directory_iterator(agent.data() / "downloads"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tavorin-mobile-")) << entry.path();
}

}  // namespace
