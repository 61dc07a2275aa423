// The agent's own device, its settings, the health answer and the API token,
// through the real router and server.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "agent/log/version.hpp"
#include "api_fixture.hpp"
#include "protocol/json.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace api_test {
namespace {

// The exact answer expected for the agent's device under a given name; the platform is "linux", as
// ApiAgent stores it.
std::string device_json(const ApiAgent& agent, const std::string& name) {
  return protocol::to_json(protocol::Device{agent.id(), name, "linux"});
}

// Used to build 80 copies of a two-byte character (160 bytes), so the rename limit is seen to
// count characters, not bytes.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string settings_json(const ApiAgent& agent, std::uint64_t size) {
  return protocol::to_json(protocol::Settings{(agent.data_dir() / "downloads").string(), size});
}

// The cases run in order on one agent, so each refused case must leave the name from the last
// accepted case unchanged.
TEST(ApiDevice, RenameTrimsAndCountsCharactersOfTheTrimmedName) {
  ApiLog log;
  ApiAgent agent;
  const std::string refused = http::error_json("name must contain 1 to 80 characters");
  struct Case {
    std::string label;
    std::string name;                   // as sent
    std::optional<std::string> stored;  // nothing: refused
  };
  // "   " + 80 × 'x' + "   " is 86 characters as sent but 80 after trimming, so it is accepted;
  // U+0085 is trimmed at an end but refused inside; blanks only trim to empty and are refused.
  const std::vector<Case> cases = {
      {"blanks around", "  Bob  ", "Bob"},
      {"80 characters inside padding", "   " + std::string(80, 'x') + "   ", std::string(80, 'x')},
      {"81 characters", std::string(81, 'y'), std::nullopt},
      {"80 two-byte characters", repeat("\u00e9", 80), repeat("\u00e9", 80)},
      {"tabs at the ends", "\tBob\t", "Bob"},
      {"next line at the start (White_Space)", "\u0085x", "x"},
      {"no-break and ideographic spaces", "\u00a0Ann\u3000", "Ann"},
      {"tab inside", "a\tb", std::nullopt},
      {"next line inside (a control)", "a\u0085b", std::nullopt},
      {"line feed inside", "a\nb", std::nullopt},
      {"blanks only", " \t\u2003 ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  std::string current = "Own device";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply =
        agent.call("PATCH", "/api/v1/device", R"({"name":)" + json_text(c.name) + "}");
    // current moves before the checks, so an accepted case is compared with its own new name and a
    // refused one with the previous name.
    if (c.stored) current = *c.stored;
    EXPECT_EQ(reply.status, c.stored ? 200 : 400);
    EXPECT_EQ(reply.body, c.stored ? device_json(agent, current) : refused);
    EXPECT_EQ(agent.get("/api/v1/device").body, device_json(agent, current));
    EXPECT_EQ(agent.state().store.get<protocol::Device>("device")->name, current);
    // notices() resets its count on each call, so this is per case: one notice for an accepted
    // change, none for a refusal.
    EXPECT_EQ(agent.notices(), c.stored ? 1u : 0u);
  }
}

// 2147483648 is 2^31; the order alternates so the refusals of 0 and of 2147483649 must keep the
// maximum, and the refusal of 2^64−1 must keep 1.
TEST(ApiSettings, MaximumFileSizeFromOneByteToTwoGibibytes) {
  ApiLog log;
  ApiAgent agent;
  const std::string refused =
      http::error_json("max_file_size must be between 1 and 2147483648 bytes");
  struct Case {
    std::uint64_t size;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {2147483648, true},
      {0, false},
      {2147483649, false},
      {1, true},
      {18446744073709551615u, false},
  };
  std::uint64_t current = 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto reply = agent.call("PATCH", "/api/v1/settings",
                                  R"({"max_file_size":)" + std::to_string(c.size) + "}");
    if (c.accepted) current = c.size;
    EXPECT_EQ(reply.status, c.accepted ? 200 : 400);
    EXPECT_EQ(reply.body, c.accepted ? settings_json(agent, current) : refused);
    EXPECT_EQ(agent.get("/api/v1/settings").body, settings_json(agent, current));
    EXPECT_EQ(agent.state().store.get<protocol::Settings>("settings")->max_file_size, current);
    EXPECT_EQ(agent.notices(), c.accepted ? 1u : 0u);
  }
}

// A store that refuses the row: the user is told so, and neither the running
// agent nor the stored row takes the new value.
TEST(ApiDevice, FailedWriteKeepsTheOldValueEverywhere) {
  struct Case {
    std::string key;
    std::string target;
    std::string body;
    std::string old_answer;  // GET after the failure
  };
  ApiLog log;
  ApiAgent agent;
  const std::vector<Case> cases = {
      {"device", "/api/v1/device", R"({"name":"Mallory"})", device_json(agent, "Own device")},
      {"settings", "/api/v1/settings", R"({"max_file_size":5})", settings_json(agent, 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Triggers on both INSERT and UPDATE of the kv row for this key make every write of it abort
    // with "row is frozen".
    agent.state().store.run([&](store::Session& s) {
      for (const char* when : {"INSERT", "UPDATE"}) {
        s.db().execute(("CREATE TRIGGER refuse_" + c.key + "_" + when + " BEFORE " + when +
                        " ON kv WHEN NEW.key='" + c.key +
                        "' BEGIN SELECT RAISE(ABORT, 'row is frozen'); END;")
                           .c_str());
      }
    });
    std::string store_error;
    // Provokes the store error directly to learn its exact message, which the API answer must
    // carry word for word.
    try {
      agent.state().store.put_json(c.key, "{}");
    } catch (const tavorin::Error& e) {
      store_error = e.message();
    }
    ASSERT_NE(store_error.find("row is frozen"), std::string::npos);

    const auto reply = agent.call("PATCH", c.target, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, http::error_json(store_error));
    EXPECT_EQ(agent.get(c.target).body, c.old_answer);
    EXPECT_EQ(agent.notices(), 0u);
  }
  // The running agent's copies, not only the answers.
  EXPECT_EQ(agent.runtime().run(agent.state().device.get()).name, "Own device");
  EXPECT_EQ(agent.runtime().run(agent.state().settings.get()).max_file_size, 1024u);
  // One DEBUG line per case, for the two cases.
  EXPECT_EQ(log.matching({"DEBUG", "API request failed", "row is frozen"}).size(), 2u);
}

TEST(ApiHealth, ReportsAFailedUpdateOnlyWhenItsFileIsShortValidText) {
  ApiLog log;
  ApiAgent agent;
  const std::string version(agent::version);
  const std::string plain = R"({"service":"tavorin","status":"ok","version":")" + version + R"("})";
  // The expected answer with the member present, which appears between status and version.
  const auto with = [&](const std::string& escaped) {
    return R"({"service":"tavorin","status":"ok","update_failed_version":")" + escaped +
           R"(","version":")" + version + R"("})";
  };
  const auto file = agent.data_dir() / "update-failed";
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nothing: no file
    std::string expected;
  };
  // 80 bytes are reported and 81 are not; "0.3.0\n" is reported with its line feed escaped; a 0xff
  // byte drops the member.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, plain},
      {"80 bytes", std::string(80, '9'), with(std::string(80, '9'))},
      {"81 bytes", std::string(81, '9'), plain},
      {"trailing line feed kept", "0.3.0\n", with("0.3.0\\n")},
      {"blanks kept", " 0.3.0 ", with(" 0.3.0 ")},
      {"invalid UTF-8", "0.3.\xff", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file is removed before each case, so a case never sees the previous case's content.
    std::filesystem::remove(file);
    // Binary mode writes "\n" as a single byte.
    if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
    const auto reply = agent.get("/api/v1/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.expected);
  }

  // A FIFO nobody writes to: answered at once, without the member.
  std::filesystem::remove(file);
  // Nothing ever writes to this FIFO; the three health calls must still get the plain answer.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.get("/api/v1/health").body, plain);
  EXPECT_EQ(agent.notices(), 0u);
}

TEST(ApiSession, AnswersTheRunsTokenToTheSameOriginPage) {
  ApiLog log;
  ApiAgent agent;
  const std::string expected = R"({"token":")" + std::string(http::test::kToken) + R"("})";
  for (int i = 0; i < 2; ++i) {
    // Sends the same-origin fetch header; the GET below, without it, is refused with 403.
    const auto reply = agent.call("GET", "/api/v1/session", "", {"sec-fetch-site: same-origin"});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
  }
  EXPECT_EQ(agent.get("/api/v1/session").status, 403);
}

}  // namespace
}  // namespace api_test
