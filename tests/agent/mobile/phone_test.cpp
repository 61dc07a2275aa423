// The phone session end to end on the local API and the session's own listener,
// inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/http/server.hpp"
#include "agent/mobile/listener.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/mobile/session.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "missing_folder.hpp"
#include "phone_support.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace phone_test {
namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace std::chrono_literals;

// Exact error bodies. Tests compare whole bodies, so any change of wording fails them.
const std::string kRejected = R"({"error":"mobile request rejected"})";
const std::string kEnded = R"({"error":"mobile session ended"})";
const std::string kTooLarge = R"({"error":"mobile file or session size limit exceeded"})";
const std::string kTokenLine = std::string("x-tavorin-token: ") + http::test::kToken;

// Every phone reply, served page or error, has to carry these headers. The length check pins the
// policy constant at 158 characters, so a change to the constant itself also fails.
void expect_phone_headers(const Reply& reply, const std::string& what) {
  EXPECT_EQ(reply.header("content-security-policy").value_or(""), mobile::kPhonePolicy) << what;
  EXPECT_EQ(reply.header("content-security-policy").value_or("").size(), 158u) << what;
  EXPECT_EQ(reply.header("x-frame-options").value_or(""), "DENY") << what;
  EXPECT_EQ(reply.header("x-content-type-options").value_or(""), "nosniff") << what;
  EXPECT_EQ(reply.header("referrer-policy").value_or(""), "no-referrer") << what;
  EXPECT_EQ(reply.header("cache-control").value_or(""), "no-store") << what;
}

std::vector<std::string> strings(const json::Value* list) {
  std::vector<std::string> out;
  // A null list gives an empty vector, so a missing member compares unequal instead of crashing.
  if (list != nullptr)
    for (const auto& item : list->items) out.push_back(item.text);
  return out;
}

bool session_null(const ApiAgent& agent) {
  const Reply reply = desktop(agent);
  const json::Value view = parsed(reply);
  const json::Value* session = member(view, "session");
  // True only when "session" exists and is JSON null. An absent member counts as false.
  return session != nullptr && session->kind == json::Kind::null;
}

// Waits until the listener stops taking connections (false after 3 s).
bool refuses_soon(const Phone& phone) {
  // Up to 300 tries at 10 ms apart, about 3 s in all.
  for (int i = 0; i < 300; ++i) {
    if (!phone.accepts()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::shared_ptr<mobile::Session> slot(ApiAgent& agent) {
  // Takes the slot's lock without waiting and returns the stored session pointer. nullptr means
  // nothing was ever put in the slot.
  return *agent.state().mobile.try_lock().value();
}

TEST(PhoneDesktop, OpensOneSessionAndShowsIt) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);

  Reply before = desktop(agent);
  ASSERT_EQ(before.status, 200) << before.body;
  // Only the private addresses of the test namespace are offered. Loopback, link-local, shared and
  // down interfaces are left out.
  EXPECT_EQ(strings(member(parsed(before), "addresses")),
            (std::vector<std::string>{"10.77.0.1", "172.16.77.1", "192.168.77.1"}))
      << "loopback, link-local, shared and down interfaces: only private addresses count";
  EXPECT_TRUE(session_null(agent));
  EXPECT_EQ(parsed(before).members.back().key, "remembered_browsers");

  std::string upper = http::test::kToken;
  // An upper-cased copy of the token has to be refused, so the token comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::vector<std::string> headers;
  };
  // Missing, repeated or wrongly cased token lines all give 403 with the generic rejection body.
  for (const Case& c :
       std::initializer_list<Case>{{"no token", {}},
                                   {"token twice", {kTokenLine, kTokenLine}},
                                   {"token in upper case", {"x-tavorin-token: " + upper}}}) {
    const Reply reply = agent.call("GET", "/api/v1/mobile", "", c.headers);
    EXPECT_EQ(reply.status, 403) << c.what;
    EXPECT_EQ(reply.body, kRejected) << c.what;
  }

  const Phone phone = open_phone(agent);
  EXPECT_TRUE(phone.accepts());
  const json::Value view = parsed(desktop(agent));
  const json::Value* session = member(view, "session");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(text(*session, "url"), phone.origin() + "/mobile/#" + phone.invite);
  EXPECT_EQ(text(*session, "phase"), "inviting");
  // The limit is compared as the member's text, the form in which the view carries numbers.
  EXPECT_EQ(member(*session, "max_file_size")->text, "1024");

  // A second opening while one is open gets 409. The first session's port keeps serving the page.
  const Reply again = agent.call("POST", "/api/v1/mobile", R"({"address":"10.77.0.1"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"a mobile session is already open"})");
  EXPECT_TRUE(phone.accepts()) << "the first session is untouched";
  EXPECT_EQ(phone.send(phone.request("GET", "/mobile/")).status, 200);
}

// A session is opened on one desktop connection; the phone's own server must
// not queue behind that connection while it works on something else.
TEST(PhoneDesktop, PhoneIsServedWhileTheOpeningConnectionIsBusy) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy_done = false;
  http::Router router;
  mobile::desktop_routes(router, agent.shared_state(), agent.data_dir() / "web");
  // This handler blocks its thread for up to 5 s without yielding. If the phone server ran behind
  // this connection, busy_done would already be true when the phone's reply arrives.
  router.add("GET", "/busy", [&](http::Request&) -> asio::awaitable<http::Response> {
    entered.set_value();
    // Holds this connection's strand (and a thread) without yielding.
    released.wait_for(5s);
    busy_done = true;
    co_return http::json_response(200, "{}");
  });
  // A separate server on loopback port 0 with the desktop routes plus /busy. Opening through it
  // ties the session to this connection.
  asio::ip::tcp::acceptor acceptor(agent.runtime().executor(),
                                   {asio::ip::address_v4::loopback(), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  http::Server server(agent.runtime().executor(), std::move(acceptor), router.service(),
                      http::test::TestServer::fast_options());
  server.start();

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string body = std::string(R"({"address":")") + kAddress + R"("})";
  Client desk(port);
  desk.send(Phone::raw(
      "POST", "/api/v1/mobile",
      {host, "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
      body));
  const Phone phone = opened_phone(desk.read());
  ASSERT_NE(phone.port, 0);
  // Sent on the keep-alive connection that opened the session, so the phone request below overlaps
  // with it.
  desk.send(Phone::raw("GET", "/busy", {host}));  // the same keep-alive connection
  // Waits until the handler is actually blocking before the phone is asked.
  entered.get_future().wait();

  EXPECT_EQ(phone.send(phone.request("GET", "/mobile/")).status, 200);
  EXPECT_FALSE(busy_done) << "the phone waited for the desktop connection";
  release.set_value();
  EXPECT_EQ(desk.read().status, 200);
  // Drains the extra server and runs until it has drained, so it is shut down before the agent
  // goes away.
  server.drain();
  agent.runtime().run(server.drained());
}

TEST(PhoneDesktop, RefusedAddressesBindNothing) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  const char* kNoAddress = R"({"error":"select an available private IPv4 address"})";
  const char* kRequestRejected = R"({"error":"request rejected"})";
  // Well-formed addresses that are not on offer get 400. Malformed values, wrong JSON types and
  // arrays with a non-address entry get 422. In every case the slot stays empty.
  for (const Case& c :
       std::initializer_list<Case>{{R"({"address":"127.0.0.1"})", 400, kNoAddress},
                                   {R"({"address":"10.77.0.9"})", 400, kNoAddress},
                                   {R"({"address":"169.254.77.1"})", 400, kNoAddress},
                                   {R"({"address":"100.64.77.1"})", 400, kNoAddress},
                                   {R"({"address":"10.77.0.1 "})", 422, kRequestRejected},
                                   {R"({"address":"010.77.0.1"})", 422, kRequestRejected},
                                   {R"({"address":"::1"})", 422, kRequestRejected},
                                   {R"({"address":7})", 422, kRequestRejected},
                                   {R"(["172.16.77.1","x"])", 422, kRequestRejected}}) {
    const Reply reply = agent.call("POST", "/api/v1/mobile", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    EXPECT_EQ(slot(agent), nullptr) << c.body;
  }
  // The array form of the body is taken as well.
  const Reply array = agent.call("POST", "/api/v1/mobile", R"(["172.16.77.1"])");
  EXPECT_EQ(array.status, 200) << array.body;
}

// Lines of a summed failure since `started`: the first at once, at most one a
// second after it, and `failures` counted in all.
void expect_summed(const std::vector<std::string>& lines, int failures,
                   std::chrono::steady_clock::time_point started) {
  // Five failures within the first second give seconds = 0, so at most 2 lines are allowed, for
  // example "failures=1" and then "failures=4".
  ASSERT_FALSE(lines.empty());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
  EXPECT_TRUE(lines[0].ends_with(" failures=1\n")) << lines[0];
  int counted = 0;
  for (const auto& line : lines) {
    const auto at = line.find(" failures=");
    // Offset 10 skips " failures=". Lines without the field add nothing to the total.
    counted += at == std::string::npos ? 0 : std::stoi(line.substr(at + 10));
  }
  EXPECT_EQ(counted, failures);
}

// No write_page here, so the page assets are missing. Each opening gets 503, and the slot stays
// empty.
TEST(PhoneDesktop, MissingPageFolderAnswers503AndLeavesTheSlot) {
  ApiLog log;
  ApiAgent agent;
  // Asked again and again: each is answered, the log sums them.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const Reply reply = agent.call("POST", "/api/v1/mobile", R"({"address":"10.77.0.1"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"mobile page is unavailable"})");
    EXPECT_EQ(slot(agent), nullptr);
  }
  expect_summed(log.matching({"WARN", "tavorin_agent::mobile", "mobile page assets are unavailable",
                              "error="}),
                5, started);
}

// The download folder is readied as it is for a received file: the default one
// is made again when it was deleted, while a dangling link or a chosen folder
// that is not there (a disk not mounted) is named in the WARN and not created.
TEST(PhoneDesktop, OpeningReadiesTheDownloadFolderAsAPublicationDoes) {
  namespace fs = std::filesystem;
  // A fresh agent for each folder case. Each breaks the download folder in its own way before the
  // opening.
  for (const auto& c : mobile_test::missing_folders()) {
    SCOPED_TRACE(c.name);
    ApiLog log;
    ApiAgent agent;
    write_page(agent);
    const fs::path folder = c.breaks(agent.data_dir());
    // The setting is written inside a coroutine, because the settings lock is awaited.
    agent.runtime().run([&]() -> boost::asio::awaitable<void> {
      auto settings = co_await agent.state().settings.write();
      settings->download_dir = folder.string();
    }());
    const Reply reply = agent.call("POST", "/api/v1/mobile", R"({"address":"10.77.0.1"})");
    if (c.made_again) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_NE(slot(agent), nullptr);
      EXPECT_TRUE(fs::is_directory(folder));
    } else {
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.body, R"({"error":"mobile file transfer I/O failed"})");
      EXPECT_EQ(slot(agent), nullptr);
    }
    // Each case logs exactly one line, whether the folder was made again or refused.
    EXPECT_EQ(log.matching(c.logged(agent.data_dir())).size(), 1u);
    if (c.absent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(agent.data_dir() / c.absent)));
    }
  }
}

TEST(PhoneDesktop, FileSizeIsCappedAtTwoGibibytes) {
  ApiLog log;
  AgentOptions options;
  // 3 GiB is configured, but the session reports 2147483648, which is 2^31, so the cap wins.
  options.max_file_size = 3ull << 30;
  ApiAgent agent(options);
  write_page(agent);
  open_phone(agent);
  const json::Value view = parsed(desktop(agent));
  EXPECT_EQ(member(*member(view, "session"), "max_file_size")->text, "2147483648");
}

TEST(PhoneDesktop, CloseStopsThePortBeforeItAnswers) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Phone phone = open_phone(agent);
  ASSERT_EQ(phone.claim().status, 200);
  // A connection the phone keeps open does not hold the close.
  Client idle(phone.address, phone.port);

  // The DELETE answers only after the port stops accepting. The idle connection opened before it
  // does not delay this.
  const Reply closed = agent.call("DELETE", "/api/v1/mobile");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(member(parsed(closed), "session")->kind, json::Kind::null);
  EXPECT_FALSE(phone.accepts()) << "the port refuses right after the answer";
  EXPECT_EQ(slot(agent), nullptr);
  // A second DELETE with no session still returns 200.
  EXPECT_EQ(agent.call("DELETE", "/api/v1/mobile").status, 200) << "closing nothing is fine";
}

TEST(PhoneDesktop, DeadlineEndsTheSessionAndANewOneStartsAfresh) {
  ApiLog log;
  AgentOptions options;
  options.mobile_session_length = 1500ms;
  ApiAgent agent(options);
  write_page(agent);
  const Phone first = open_phone(agent);

  // A claim whose body is still arriving at the deadline.
  Client slow(first.address, first.port);
  // Content-Length declares 60 bytes, but fewer are sent. The claim is still incomplete at the
  // 1500 ms deadline, so its reply is the session's 410.
  slow.send(Phone::raw("POST", "/mobile/claim",
                       {"Host: " + first.host(), "Origin: " + first.origin(),
                        "Content-Type: application/json", "Content-Length: 60"},
                       R"({"invite":")"));
  const Reply ended = slow.read();
  EXPECT_EQ(ended.status, 410);
  EXPECT_EQ(ended.body, kEnded);
  expect_phone_headers(ended, "deadline");

  EXPECT_TRUE(refuses_soon(first));
  EXPECT_TRUE(session_null(agent));
  // The desktop view already shows no session, even though the ended session may stay stored.
  EXPECT_NE(slot(agent), nullptr) << "an ended session may stay in the slot";
  // Approving after the deadline gives 410, whatever the code.
  const Reply late = approve(agent, "000000");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, kEnded);

  const std::string old_cookie = slot(agent)->cookie;
  const Phone second = open_phone(agent);
  EXPECT_NE(second.port, first.port);
  EXPECT_NE(second.invite, first.invite);
  const Reply claimed = second.claim();
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  // The new session's cookie must not reuse the old cookie's name.
  EXPECT_FALSE(claimed.header("set-cookie").value_or(old_cookie).starts_with(old_cookie + "="));
}

// --- The guard and the page files ---

TEST(PhoneGuard, AdmitsOnlyItsOwnPage) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Phone phone = open_phone(agent);
  const std::string host = "Host: " + phone.host();
  const std::string origin = "Origin: " + phone.origin();
  // The right address with port + 1 is refused like a missing port.
  const std::string other_port = "Host: " + phone.address + ":" + std::to_string(phone.port + 1);
  const std::string claim = R"({"invite":"x"})";
  const std::string json_type = "Content-Type: application/json";
  const std::string length = "Content-Length: " + std::to_string(claim.size());
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Host without port", Phone::raw("GET", "/mobile/", {"Host: " + phone.address}), 403,
       kRejected},
      {"Host with another port", Phone::raw("GET", "/mobile/state", {other_port}), 403, kRejected},
      {"Host twice", Phone::raw("GET", "/mobile/", {host, host}), 403, kRejected},
      {"no Host", Phone::raw("GET", "/mobile/", {}), 403, kRejected},
      {"GET without Origin", Phone::raw("GET", "/mobile/", {host}), 200, kIndex},
      {"GET with its Origin", Phone::raw("GET", "/mobile/", {host, origin}), 200, kIndex},
      {"Origin null", Phone::raw("GET", "/mobile/", {host, "Origin: null"}), 403, kRejected},
      {"Origin ending in /", Phone::raw("GET", "/mobile/", {host, origin + "/"}), 403, kRejected},
      {"Origin twice", Phone::raw("GET", "/mobile/", {host, origin, origin}), 403, kRejected},
      {"POST without Origin", Phone::raw("POST", "/mobile/claim", {host, json_type, length}, claim),
       403, kRejected},
      {"no such path", Phone::raw("GET", "/mobile", {host}), 404, kRejected},
      {"root", Phone::raw("GET", "/", {host}), 404, kRejected},
      {"local API path", Phone::raw("GET", "/api/v1/mobile", {host}), 404, kRejected},
      {"method not served", Phone::raw("DELETE", "/mobile/state", {host, origin}), 405, kRejected},
      {"claim of 1,025 bytes",
       Phone::raw("POST", "/mobile/claim", {host, origin, json_type, "Content-Length: 1025"},
                  R"({"invite":")" + std::string(1025 - 14, 'a') + R"("})"),
       413, kTooLarge},
      {"claim as text/plain",
       Phone::raw("POST", "/mobile/claim", {host, origin, "Content-Type: text/plain", length},
                  claim),
       415, kRejected},
      {"claim with JSON parameters passes the type",
       Phone::raw("POST", "/mobile/claim",
                  {host, origin, "Content-Type: application/json; charset=utf-8", length}, claim),
       403, kRejected},
      {"claim not JSON",
       Phone::raw("POST", "/mobile/claim", {host, origin, json_type, "Content-Length: 3"}, "{x}"),
       400, kRejected},
      {"claim without invite",
       Phone::raw("POST", "/mobile/claim", {host, origin, json_type, "Content-Length: 2"}, "{}"),
       422, kRejected},
      {"state before any claim", Phone::raw("GET", "/mobile/state", {host}), 403, kRejected},
  };
  for (const Case& c : cases) {
    const Reply reply = phone.send(c.request);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    // Error replies, the 405 included, are JSON and carry no Allow header.
    if (c.status >= 400) {
      EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << c.what;
      EXPECT_FALSE(reply.has("allow")) << c.what;
    }
    // The security headers are expected on every case, success or error.
    expect_phone_headers(reply, c.what);
  }
}

TEST(PhoneGuard, ServesThePageFilesAsReadAtOpening) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Phone phone = open_phone(agent);
  // Changing the files now changes nothing for this session.
  std::ofstream(agent.data_dir() / "web" / "mobile" / "index.html") << "changed";
  struct Case {
    const char* path;
    const char* type;
    const char* body;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"/mobile/", "text/html; charset=utf-8", kIndex},
                                   {"/mobile/main.js", "text/javascript; charset=utf-8", kScript},
                                   {"/mobile/style.css", "text/css; charset=utf-8", kStyle}}) {
    const Reply get = phone.send(phone.request("GET", c.path));
    EXPECT_EQ(get.status, 200) << c.path;
    EXPECT_EQ(get.body, c.body) << c.path;
    EXPECT_EQ(get.header("content-type").value_or(""), c.type) << c.path;
    expect_phone_headers(get, c.path);
    // HEAD replies have no body, but their Content-Length equals the GET body's length, and their
    // type and security headers match.
    const Reply head = phone.send(phone.request("HEAD", c.path), true);
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_EQ(head.body, "") << c.path;
    EXPECT_EQ(head.header("content-type").value_or(""), c.type) << c.path;
    EXPECT_EQ(head.header("content-length").value_or(""), std::to_string(std::strlen(c.body)));
    expect_phone_headers(head, c.path);
  }
}

// --- Claim and approval ---

std::optional<SetCookie> session_cookie(const Reply& reply) {
  // The session cookie name is the prefix plus 32 hex digits. The remember cookie below uses 64.
  return read_set_cookie(reply.header("set-cookie").value_or(""), "tavorin_mobile_", 32);
}
std::optional<SetCookie> remember_cookie(const Reply& reply) {
  return read_set_cookie(reply.header("set-cookie").value_or(""), "tavorin_remember_", 64);
}

struct Claimed {
  std::string cookie;  // "name=token" of the session cookie
  std::string code;
  Reply reply;
};

// Expects exactly one Set-Cookie with Max-Age from 591 to 600. The code is read only from a 200
// reply, so a failed claim leaves it empty.
Claimed claim_ok(const Phone& phone, std::vector<std::string> extra = {}) {
  Claimed out;
  out.reply = phone.claim(std::move(extra));
  EXPECT_EQ(out.reply.status, 200) << out.reply.body;
  EXPECT_EQ(out.reply.headers.count("set-cookie"), 1u);
  const std::string set = out.reply.header("set-cookie").value_or("");
  const auto cookie = session_cookie(out.reply);
  EXPECT_TRUE(cookie) << set;
  if (cookie) {
    EXPECT_GT(cookie->max_age, 590);
    EXPECT_LE(cookie->max_age, 600);
  }
  out.cookie = cookie_pair(set);
  if (out.reply.status == 200) out.code = text(parsed(out.reply), "code");
  return out;
}

TEST(PhoneClaim, ClaimApproveRememberAndComeBack) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Phone phone = open_phone(agent);
  const Claimed claimed = claim_ok(phone, {"User-Agent: Mozilla/5.0 (iPhone) Safari/604.1"});
  EXPECT_TRUE(claimed.code.size() == 6 &&
              claimed.code.find_first_not_of("0123456789") == std::string::npos)
      << claimed.code;
  const json::Value first = parsed(claimed.reply);
  EXPECT_EQ(text(first, "phase"), "pending");
  EXPECT_EQ(member(first, "remembered")->boolean, false);

  // The invite can be claimed only once. A second claim is refused and gets no cookie.
  const Reply second = phone.claim();
  EXPECT_EQ(second.status, 403) << "the invite admits one claim";
  EXPECT_EQ(second.body, kRejected);
  EXPECT_FALSE(second.has("set-cookie"));

  const std::string cookie = "Cookie: " + claimed.cookie;
  const std::string name = claimed.cookie.substr(0, claimed.cookie.find('='));
  struct Poll {
    const char* what;
    std::vector<std::string> headers;
    int status;
  };
  // A forged 64-digit token under the right name is refused like a missing cookie. No poll before
  // approval sets a cookie.
  for (const Poll& p : std::initializer_list<Poll>{
           {"no cookie", {}, 403},
           {"another token", {"Cookie: " + name + "=" + std::string(64, 'e')}, 403},
           {"the session cookie", {cookie}, 200}}) {
    const Reply reply = phone.state(p.headers);
    EXPECT_EQ(reply.status, p.status) << p.what;
    EXPECT_FALSE(reply.has("set-cookie")) << p.what;
  }
  const json::Value pending_view = parsed(desktop(agent));
  const json::Value* on_desktop = member(pending_view, "session");
  EXPECT_EQ(text(*on_desktop, "phase"), "pending");
  EXPECT_EQ(text(*on_desktop, "code"), claimed.code);

  // Picks a six-digit code that is sure to differ from the real one.
  const std::string wrong = claimed.code == "000000" ? "000001" : "000000";
  const Reply mismatch = approve(agent, wrong);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.body, R"({"error":"comparison code does not match"})");
  // A trailing space is not trimmed, so the code fails to match and the reply is 400.
  EXPECT_EQ(approve(agent, claimed.code + " ").status, 400) << "no trimming";
  const Reply approved = approve(agent, claimed.code);  // "remember" defaults to true
  ASSERT_EQ(approved.status, 200) << approved.body;
  const json::Value desktop_view = parsed(approved);
  EXPECT_EQ(text(*member(desktop_view, "session"), "phase"), "approved");
  ASSERT_EQ(member(desktop_view, "remembered_browsers")->items.size(), 1u);
  const std::string record_id = text(member(desktop_view, "remembered_browsers")->items[0], "id");
  EXPECT_EQ(text(member(desktop_view, "remembered_browsers")->items[0], "name"), "iPhone Safari");
  // Once approved, the same code finds nobody waiting and gets 409.
  const Reply twice = approve(agent, claimed.code);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, R"({"error":"no browser is awaiting approval"})");

  // The first poll after the approval hands over the remember cookie.
  const Reply poll = phone.state({cookie});
  // The first poll after a remembering approval returns the record id and one remember cookie. Its
  // Max-Age lies between 7,775,901 and 7,776,000.
  ASSERT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(text(parsed(poll), "remembered_browser_id"), record_id);
  EXPECT_EQ(poll.headers.count("set-cookie"), 1u);
  const std::string remember_set = poll.header("set-cookie").value_or("");
  const auto handed = remember_cookie(poll);
  ASSERT_TRUE(handed) << remember_set;
  EXPECT_EQ(handed->name, agent.state().registry->cookie);
  EXPECT_LE(handed->max_age, 7'776'000);
  EXPECT_GT(handed->max_age, 7'775'900);
  const std::string remember = cookie_pair(remember_set);

  // A new session: the remember cookie admits the browser at once.
  ASSERT_EQ(agent.call("DELETE", "/api/v1/mobile").status, 200);
  const Phone next = open_phone(agent);
  // In a new session, the remember cookie skips approval: the claim is approved at once and linked
  // to the same record.
  const Claimed back = claim_ok(next, {"Cookie: " + remember});
  const json::Value back_view = parsed(back.reply);
  EXPECT_EQ(text(back_view, "phase"), "approved");
  EXPECT_TRUE(member(back_view, "remembered")->boolean);
  EXPECT_EQ(text(back_view, "remembered_browser_id"), record_id);
  EXPECT_NE(back.cookie.substr(0, back.cookie.find('=')), name) << "a new cookie name";
  // With both cookies sent, the poll renews the remember cookie with the same name=value pair.
  const Reply renewed = next.state({"Cookie: " + back.cookie + "; " + remember});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_TRUE(remember_cookie(renewed));
  EXPECT_EQ(cookie_pair(renewed.header("set-cookie").value_or("")), remember);

  // The record goes from the registry: the next poll ends the session.
  agent.runtime().run([&]() -> boost::asio::awaitable<void> {
    auto records = co_await agent.state().registry->records.lock();
    co_await records->save({});
  }());
  const Reply gone = next.state({"Cookie: " + back.cookie});
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, kEnded);
  EXPECT_TRUE(refuses_soon(next));
}

TEST(PhoneClaim, RememberCookieTwiceOrExpiredMeansPending) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const std::string token(64, 'c');
  const std::string name = agent.state().registry->cookie;
  {
    auto records = agent.state().registry->records.try_lock().value();
    const auto now = protocol::now_ms();
    // The 'c' token's record expires 60 s from now. The 'd' token's record expires now, so it
    // counts as expired.
    records->entries.push_back({"123e4567-e89b-42d3-a456-426614174000", "Browser", now, now,
                                now + 60'000, mobile_trust::digest(token)});
    records->entries.push_back({"123e4567-e89b-42d3-a456-426614174001", "Browser", now, now, now,
                                mobile_trust::digest(std::string(64, 'd'))});
  }
  struct Case {
    const char* what;
    std::string cookie;
    const char* phase;
  };
  // A repeated, expired, non-hex or upper-case remember cookie falls back to pending. Only the
  // single valid one is approved at once.
  for (const Case& c : std::initializer_list<Case>{
           {"twice", name + "=" + token + "; " + name + "=" + token, "pending"},
           {"expired", name + "=" + std::string(64, 'd'), "pending"},
           {"not hex", name + "=" + std::string(64, 'z'), "pending"},
           {"upper case", name + "=" + std::string(64, 'C'), "pending"},
           {"valid", name + "=" + token, "approved"}}) {
    const Phone phone = open_phone(agent);
    const Claimed claimed = claim_ok(phone, {"Cookie: " + c.cookie});
    EXPECT_EQ(text(parsed(claimed.reply), "phase"), c.phase) << c.what;
    ASSERT_EQ(agent.call("DELETE", "/api/v1/mobile").status, 200);
  }
}

// A remembered browser whose renewal cannot be saved: 500, and the session
// goes on inviting with its invite still good.
TEST(PhoneClaim, FailedRenewalLeavesTheInviteUsable) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const std::string token(64, 'c');
  const std::string remember = agent.state().registry->cookie + "=" + token;
  {
    auto records = agent.state().registry->records.try_lock().value();
    const auto now = protocol::now_ms();
    records->entries.push_back({"123e4567-e89b-42d3-a456-426614174000", "Browser", now, now,
                                now + 60'000, mobile_trust::digest(token)});
  }
  // Triggers abort every insert or update of kv rows whose key starts with mobile_browsers_, so
  // renewing a remembered browser cannot be saved.
  agent.state().store.run([&](store::Session& s) {
    for (const char* when : {"INSERT", "UPDATE"}) {
      s.db().execute((std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                      " ON kv WHEN NEW.key LIKE 'mobile_browsers_%'"
                      " BEGIN SELECT RAISE(ABORT, 'row is frozen'); END;")
                         .c_str());
    }
  });
  const Phone phone = open_phone(agent);
  const auto started = std::chrono::steady_clock::now();
  struct Claim {
    const char* what;
    std::vector<std::string> headers;
    int status;
    const char* phase;  // on the desktop afterwards
  };
  // Three remembered claims each fail with 500 and no cookie, and the phase stays inviting. The
  // invite was never used up, so a plain claim then succeeds.
  for (const Claim& c : std::initializer_list<Claim>{
           {"remembered, renewal refused", {"Cookie: " + remember}, 500, "inviting"},
           {"the same again", {"Cookie: " + remember}, 500, "inviting"},
           {"and again", {"Cookie: " + remember}, 500, "inviting"},
           {"without the remember cookie", {}, 200, "pending"}}) {
    SCOPED_TRACE(c.what);
    const Reply reply = phone.claim(c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 500) {
      EXPECT_EQ(reply.body, R"({"error":"cannot save remembered browser"})");
      EXPECT_FALSE(reply.has("set-cookie"));
    }
    EXPECT_EQ(text(*member(parsed(desktop(agent)), "session"), "phase"), c.phase);
  }
  expect_summed(log.matching({"WARN", "mobile browser registry operation failed", "row is frozen"}),
                3, started);
}

TEST(PhoneClaim, ApprovalWithoutRememberAndAtTheLimit) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  {
    auto records = agent.state().registry->records.try_lock().value();
    const auto now = protocol::now_ms();
    // 32 unexpired records. Approving with remember then fails with the limit message logged once.
    for (int i = 0; i < 32; ++i) {
      records->entries.push_back({protocol::new_uuid(), "Browser", now, now, now + 60'000,
                                  mobile_trust::digest(std::to_string(i))});
    }
  }
  const Phone phone = open_phone(agent);
  const Claimed claimed = claim_ok(phone);
  const Reply full = approve(agent, claimed.code, true);
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.body, R"({"error":"cannot save remembered browser"})");
  EXPECT_EQ(log.matching({"WARN", "mobile browser registry operation failed",
                          "remembered browser limit reached"})
                .size(),
            1u);
  EXPECT_EQ(text(*member(parsed(desktop(agent)), "session"), "phase"), "pending");

  // Approving the same pending browser without remember still succeeds. Its poll sets no cookie
  // and reports remembered as false.
  const Reply approved = approve(agent, claimed.code, false);
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(text(*member(parsed(approved), "session"), "phase"), "approved");
  const Reply poll = phone.state({"Cookie: " + claimed.cookie});
  EXPECT_EQ(poll.status, 200);
  EXPECT_FALSE(poll.has("set-cookie")) << "a browser approved without remember gets no cookie";
  EXPECT_EQ(member(parsed(poll), "remembered")->boolean, false);
}

TEST(PhoneClaim, NobodyElseGetsAnything) {
  ApiLog log;
  ApiAgent agent;
  write_page(agent);
  const Phone phone = open_phone(agent);
  const Claimed claimed = claim_ok(phone);
  ASSERT_EQ(approve(agent, claimed.code, false).status, 200);
  const std::string name = claimed.cookie.substr(0, claimed.cookie.find('='));
  struct Case {
    const char* what;
    std::string request;
  };
  // After approval, a claim reusing the invite, a fresh random token under the session cookie's
  // name, and the real token under another name are all refused with 403 and no cookie.
  const std::vector<Case> cases = {
      {"a claim with the url's invite",
       phone.request("POST", "/mobile/claim", {}, R"({"invite":")" + phone.invite + "\"}")},
      {"a forged session cookie",
       phone.request("GET", "/mobile/state", {"Cookie: " + name + "=" + mobile::new_token()})},
      {"the session token under another name",
       phone.request("GET", "/mobile/state",
                     {"Cookie: tavorin_mobile_x=" + claimed.cookie.substr(name.size() + 1)})},
  };
  for (const Case& c : cases) {
    const Reply reply = phone.send(c.request);
    EXPECT_EQ(reply.status, 403) << c.what;
    EXPECT_EQ(reply.body, kRejected) << c.what;
    EXPECT_FALSE(reply.has("set-cookie")) << c.what;
  }
}

}  // namespace
}  // namespace phone_test
