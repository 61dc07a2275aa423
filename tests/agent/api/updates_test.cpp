// The update endpoints over a real server and a scripted release site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "agent/api/api_updates.hpp"
#include "agent/log/logging.hpp"
#include "fake_site.hpp"
#include "http/support.hpp"
#include "runtime/pool.hpp"

namespace fs = std::filesystem;

namespace {

// Both failure answers are fixed sentences compared byte for byte; the cause of a failure appears
// only in the log.
const std::string check_failed = R"({"error":"无法检查更新，请确认网络连接后重试。"})";
const std::string apply_failed =
    R"({"error":"暂时无法安装更新，当前版本可以继续使用。请稍后重试。"})";

// A loopback address where nothing listens: the release site is down.
std::string closed_site() {
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads it back.
  // The socket is closed without ever listening, so a connection to that port is refused.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // sin_port is in network byte order, hence ntohs before the number goes into the URL.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The agent's events, DEBUG included, from construction until take().
class Events {
 public:
  Events() {
    logging::Options options;
    // The filter lets the agent's DEBUG events through, which CheckAnswers needs for its failure
    // lines.
    options.filter = *logging::Filter::parse("tavorin_agent=debug");
    options.sink = std::make_unique<http::test::CapturedLog>(lines_);
    // The guard keeps the log running and is optional so that take can end it.
    guard_.emplace(logging::start(std::move(options)));
  }
  // Ends the log, writing out what is queued, and gives the lines that hold `part`.
  std::vector<std::string> take(std::string_view part) {
    // Ending the log first writes out queued events, so the lines read below are complete. The
    // lock is taken because the sink adds lines under the same mutex.
    guard_.reset();
    std::lock_guard lock(lines_->mutex);
    std::vector<std::string> out;
    for (const std::string& line : lines_->lines)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  // The lines are shared with the sink, so they can still be read after the guard is gone.
  std::shared_ptr<http::test::CapturedLog::Lines> lines_ =
      std::make_shared<http::test::CapturedLog::Lines>();
  std::optional<logging::Guard> guard_;
};

// The one event line's part from its level on, or the lines found.
std::string event_of(const std::vector<std::string>& lines) {
  // Any count other than one gives text like "0 events", so a failed expectation shows how many
  // lines were found.
  if (lines.size() != 1) return std::to_string(lines.size()) + " events";
  // This skips the text before the first space and the spaces after it: for "T  DEBUG a: b", find
  // gives 1, find_first_not_of gives 3, and the result is "DEBUG a: b".
  const size_t at = lines[0].find_first_not_of(' ', lines[0].find(' '));
  return lines[0].substr(at);
}

class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared so the updater's requests go straight to the loopback fake site.
    fake::clear_proxy_environment();
    config = fake::config_for(site);
  }

  // A server whose updater has `install` (none: unsupported).
  std::unique_ptr<http::test::TestServer> serve(std::optional<fs::path> install) {
    // The updater is built from config as it is now, so a test must set config before it calls
    // serve, as CheckAnswers does.
    const updates::Updater updater = updates::Updater::for_install(std::move(install), config);
    return std::make_unique<http::test::TestServer>([updater, this](http::Router& r) {
      r.add("POST", "/api/v1/updates/check", api::check_update(updater));
      // The apply route has its own body limit; RefusalsReachNoSite checks that one byte over it
      // gives 413.
      r.add("POST", "/api/v1/updates/apply",
            api::apply_update(data.path(), "http://127.0.0.1:38999", updater),
            {.body_limit = api::apply_update_body_limit});
    });
  }

  // Members are built in declaration order and destroyed in reverse, so the pool outlives the
  // site, config and directory declared after it.
  runtime::PoolOwner pool{2};
  fake::Site site;
  upgrade::Config config;
  http::test::TempDir data;
};

TEST_F(UpdateRoutes, CheckAnswers) {
  struct Case {
    const char* name = "";
    bool supported = true;
    std::optional<std::string> index{};  // release.json, or 404
    bool site_down = false;
    int status = 0;
    std::string body{};
    size_t requests = 0;
    std::string failure{};  // the DEBUG event's result; none when empty
  };
  // The closed address is computed once, so the site-down case's config and its expected failure
  // text use the same port.
  const std::string down = closed_site();
  const Case cases[] = {
      {.name = "outside a bundle",
       .supported = false,
       .index = R"({"tag":"v0.2.0-preview.6"})",
       .status = 200,
       .body = R"({"status":"unsupported"})",
       .requests = 0},
      {.name = "newer release",
       .index = R"({"tag":"v0.2.0-preview.6"})",
       .status = 200,
       .body = R"({"status":"available","version":"0.2.0-preview.6"})",
       .requests = 1},
      {.name = "same release",
       .index = R"({"tag":"v0.2.0-preview.5"})",
       .status = 200,
       .body = R"({"status":"current"})",
       .requests = 1},
      {.name = "site down",
       .site_down = true,
       .status = 502,
       .body = check_failed,
       .requests = 0,
       .failure = "GET " + down + "/release.json: "},
      {.name = "site fails",
       .status = 502,
       .body = check_failed,
       .requests = 1,
       .failure = "GET " + site.base() + "/release.json: http status 404"},
      {.name = "unusable tag",
       .index = R"({"tag":"0.3.0"})",
       .status = 502,
       .body = check_failed,
       .requests = 1,
       .failure = "missing release tag prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without an index scripts a 404 for release.json, which gives the "site fails" event.
    if (c.index) {
      site.answer("/release.json", {.body = *c.index});
    } else {
      site.answer("/release.json", {.status = 404});
    }
    // config is rebuilt for every case so an earlier site_down override does not carry over.
    config = fake::config_for(site);
    if (c.site_down) config.release_base = down;
    // The site's request log grows across cases, so each case counts only the requests it added.
    const size_t before = site.requests().size();
    // The log is started before the server, so the handler's events land in it; take ends it
    // within the same case.
    Events events;
    auto server = serve(c.supported ? std::optional<fs::path>("/apps/Tavorin.app") : std::nullopt);
    const http::test::Reply reply =
        server->exchange(server->change("POST", "/api/v1/updates/check"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(site.requests().size() - before, c.requests);
    const std::vector<std::string> failed = events.take("Update check failed");
    if (c.failure.empty()) {
      EXPECT_TRUE(failed.empty());
    } else {
      // starts_with is used because in the site-down case the connection error text follows the
      // URL.
      EXPECT_TRUE(event_of(failed).starts_with(
          "DEBUG tavorin_agent::http: Update check failed result=" + c.failure))
          << event_of(failed);
    }
  }
}

TEST_F(UpdateRoutes, RefusalsReachNoSite) {
  site.answer("/release.json", {.body = R"({"tag":"v0.2.0-preview.6"})"});
  auto server = serve(fs::path("/apps/Tavorin.app"));
  const std::vector<std::string> json = {"Content-Type: application/json"};
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // raw sends no token, which gives 403. The oversized body has 14 characters of wrapper plus 1011
  // x's, 1025 bytes in all, one over the 1,024-byte limit.
  const Case cases[] = {
      {"check without token", server->raw("POST", "/api/v1/updates/check"), 403},
      {"apply without token",
       server->raw("POST", "/api/v1/updates/apply", json, R"({"version":"0.2.0-preview.6"})"), 403},
      {"apply body over 1,024 bytes",
       server->change("POST", "/api/v1/updates/apply", json,
                      R"({"version":")" + std::string(1025 - 14, 'x') + R"("})"),
       413},
      {"apply without version", server->change("POST", "/api/v1/updates/apply", json, "{}"), 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::test::Reply reply = server->exchange(c.request);
    EXPECT_EQ(reply.status, c.status);
    // A 403 has its own body; the other refusals share the generic one.
    EXPECT_EQ(reply.body, c.status == 403 ? R"({"error":"local origin or authentication rejected"})"
                                          : R"({"error":"request rejected"})");
  }
  // Not one refusal, not even the 422 case, reached the release site.
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(UpdateRoutes, ApplyFailureIsTheFixedSentence) {
  site.answer("/release.json", {.body = R"({"tag":"v0.2.0-preview.6"})"});
  // With an install, the asked version preview.7 is not the site's preview.6, so the update "has
  // changed"; without one, updates are unsupported. Both give the same 502 answer.
  const std::pair<std::optional<fs::path>, std::string> cases[] = {
      {fs::path("/apps/Tavorin.app"), "the available update has changed"},
      {std::nullopt, "installation does not support updates"},
  };
  // The request's two forms, as for every body of the local API.
  const std::string bodies[] = {R"({"version":"0.2.0-preview.7"})", R"(["0.2.0-preview.7"])"};
  for (const auto& [install, failure] : cases) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(failure + " " + body);
      // Each pass starts its own log and server and expects failures=1 in the single event.
      Events events;
      auto server = serve(install);
      const http::test::Reply reply = server->exchange(server->change(
          "POST", "/api/v1/updates/apply", {"Content-Type: application/json"}, body));
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(reply.body, apply_failed);
      EXPECT_EQ(
          event_of(events.take("Could not prepare update")),
          "WARN tavorin_agent::http: Could not prepare update result=" + failure + " failures=1\n");
    }
  }
}

// The page may ask again and again, and each attempt fails as fast: the first
// failure is written at once, the others summed into one line.
TEST_F(UpdateRoutes, RepeatedApplyFailuresAreSummed) {
  site.answer("/release.json", {.body = R"({"tag":"v0.2.0-preview.6"})"});
  Events events;
  auto server = serve(fs::path("/apps/Tavorin.app"));
  constexpr int kAttempts = 20;
  // Elapsed time bounds how many summary lines may appear.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kAttempts; ++i) {
    const http::test::Reply reply = server->exchange(
        server->change("POST", "/api/v1/updates/apply", {"Content-Type: application/json"},
                       R"({"version":"0.2.0-preview.7"})"));
    ASSERT_EQ(reply.status, 502);
  }
  // Seconds are truncated: 1.9 s gives 1, so the bound of seconds + 2 allows 3 lines.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  const std::vector<std::string> lines = events.take("Could not prepare update");
  ASSERT_FALSE(lines.empty());
  // A line a second at most after the first, and every failure counted.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 2);
  EXPECT_THAT(lines[0], testing::EndsWith(" failures=1\n"));
  int failures = 0;
  for (const auto& line : lines) {
    EXPECT_THAT(line, testing::HasSubstr("result=the available update has changed failures="));
    const auto at = line.find(" failures=");
    // The offset 10 is the length of " failures="; stoi stops at the newline. The sum must equal
    // 20, so every failure is counted exactly once.
    failures += at == std::string::npos ? 0 : std::stoi(line.substr(at + 10));
  }
  EXPECT_EQ(failures, kAttempts);
}

}  // namespace
