// The update endpoints over a real server and a scripted release site.
#include <gtest/gtest.h>

#include "agent/http/api_updates.hpp"
#include "fake_site.hpp"
#include "runtime/pool.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// The fixed failure bodies, compared byte for byte with the route's answers.
const std::string check_failed = R"({"error":"无法检查更新，请确认网络连接后重试。"})";
const std::string apply_failed =
    R"({"error":"暂时无法安装更新，当前版本可以继续使用。请稍后重试。"})";

class UpdateRoutes : public ::testing::Test {
 protected:
  // The proxy environment is cleared before the config is built from the scripted site.
  void SetUp() override {
    fake::clear_proxy_environment();
    config = fake::config_for(site);
  }

  // A server whose updater has `install` (none: unsupported).
  std::unique_ptr<http::test::TestServer> serve(std::optional<fs::path> install) {
    // The lambda copies `updater` and captures `this` for `data`, so each server built here sees
    // the fixture's data folder.
    const updates::Updater updater = updates::Updater::for_install(std::move(install), config);
    return std::make_unique<http::test::TestServer>([updater, this](http::Router& r) {
      r.add("POST", "/api/v1/updates/check", http::check_update(updater));
      r.add("POST", "/api/v1/updates/apply",
            http::apply_update(data.path(), "http://127.0.0.1:38999", updater),
            {.body_limit = http::apply_update_body_limit});
    });
  }

  // Declared first, so it is destroyed last, after the site, config and data folder.
  runtime::PoolOwner pool{2};
  fake::Site site;
  updates::Config config;
  http::test::TempDir data;
};

// Each case rescripts release.json, builds a new server and counts site requests made during the
// exchange. The unsupported case must make none, and the other four cases exactly one each.
TEST_F(UpdateRoutes, CheckAnswers) {
  struct Case {
    const char* name = "";
    bool supported = true;
    std::optional<std::string> index{};  // release.json, or 404
    int status = 0;
    std::string body{};
    size_t requests = 0;
  };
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
      {.name = "site fails", .status = 502, .body = check_failed, .requests = 1},
      {.name = "unusable tag",
       .index = R"({"tag":"0.3.0"})",
       .status = 502,
       .body = check_failed,
       .requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.index) {
      site.answer("/release.json", {.body = *c.index});
    } else {
      site.answer("/release.json", {.status = 404});
    }
    // The site's request log spans all cases, so only the growth from this point is compared.
    const size_t before = site.requests().size();
    auto server = serve(c.supported ? std::optional<fs::path>("/apps/Tavorin.app") : std::nullopt);
    const http::test::Reply reply =
        server->exchange(server->change("POST", "/api/v1/updates/check"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(site.requests().size() - before, c.requests);
  }
}

// Each refusal must stop before any site request. Missing tokens get the guard's 403, an oversized
// body 413, and a body without a version 422.
TEST_F(UpdateRoutes, RefusalsReachNoSite) {
  site.answer("/release.json", {.body = R"({"tag":"v0.2.0-preview.6"})"});
  auto server = serve(fs::path("/apps/Tavorin.app"));
  const std::vector<std::string> json = {"Content-Type: application/json"};
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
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
    // The guard's 403 body differs from the generic rejection the route gives for 413 and 422.
    EXPECT_EQ(reply.body, c.status == 403 ? R"({"error":"local origin or authentication rejected"})"
                                          : R"({"error":"request rejected"})");
  }
  EXPECT_TRUE(site.requests().empty());
}

// The request asks for version 0.2.0-preview.7 while release.json names preview.6. With an install
// path and without one, the answer must be 502 with the same fixed sentence.
TEST_F(UpdateRoutes, ApplyFailureIsTheFixedSentence) {
  site.answer("/release.json", {.body = R"({"tag":"v0.2.0-preview.6"})"});
  for (const std::optional<fs::path>& install :
       {std::optional<fs::path>("/apps/Tavorin.app"), std::optional<fs::path>()}) {
    auto server = serve(install);
    const http::test::Reply reply = server->exchange(
        server->change("POST", "/api/v1/updates/apply", {"Content-Type: application/json"},
                       R"({"version":"0.2.0-preview.7"})"));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, apply_failed);
  }
}

}  // namespace
