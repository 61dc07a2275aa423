#include "agent/main/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/log/version.hpp"

using agent::Args;
using agent::parse_args;
using agent::ParseExit;
using testing::HasSubstr;

namespace {

std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/opt/tavorin/bin/tavorin-agent");
  return rest;
}

struct Accepted {
  std::vector<std::string> args;
  std::function<void(const Args&)> check;
};

TEST(Args, AcceptedCommandLines) {
  const std::vector<Accepted> table = {
      {{},
       [](const Args& a) {
         EXPECT_FALSE(a.data_dir);
         EXPECT_EQ(a.http_port, 38761);
         EXPECT_EQ(a.tcp_port, 38762);
         EXPECT_FALSE(a.name);
         EXPECT_FALSE(a.web_dir);
         EXPECT_FALSE(a.no_mdns);
         EXPECT_TRUE(a.peer.empty());
       }},
      {{"--http-port", "0"}, [](const Args& a) { EXPECT_EQ(a.http_port, 0); }},
      {{"--http-port=0"}, [](const Args& a) { EXPECT_EQ(a.http_port, 0); }},
      {{"--http-port", "65535", "--tcp-port", "1"},
       [](const Args& a) {
         EXPECT_EQ(a.http_port, 65535);
         EXPECT_EQ(a.tcp_port, 1);
       }},
      // Decimal, not octal.
      {{"--tcp-port", "010"}, [](const Args& a) { EXPECT_EQ(a.tcp_port, 10); }},
      {{"--peer", "A", "--peer", "B", "--peer=C"},
       [](const Args& a) { EXPECT_THAT(a.peer, testing::ElementsAre("A", "B", "C")); }},
      {{"--no-mdns"}, [](const Args& a) { EXPECT_TRUE(a.no_mdns); }},
      {{"--data-dir", "rel/data", "--web-dir=/srv/web", "--name", "  Office  "},
       [](const Args& a) {
         EXPECT_EQ(a.data_dir, "rel/data");
         EXPECT_EQ(a.web_dir, "/srv/web");
         // Contents are checked at start-up, not here.
         EXPECT_EQ(a.name, "  Office  ");
       }},
      {{"--name", "", "--peer", "not a peer"},
       [](const Args& a) {
         EXPECT_EQ(a.name, "");
         EXPECT_THAT(a.peer, testing::ElementsAre("not a peer"));
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    auto result = parse_args(argv_of(row.args));
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<ParseExit>(result).err;
    row.check(std::get<Args>(result));
  }
}

TEST(Args, UsageErrorsExitWithStatusTwoOnStandardError) {
  const std::vector<std::vector<std::string>> table = {
      {"--http-port", "65536"},
      {"--http-port", "abc"},
      {"--http-port", "0x10"},
      {"--http-port", " 80"},
      {"--http-port", "+80"},
      {"--http-port", "-1"},
      {"--http-port", ""},
      {"--tcp-port", "99999999999999999999"},
      {"--http-port"},
      {"--http-port", "1", "--http-port", "2"},
      {"--data-dir", "a", "--data-dir", "b"},
      {"--name", "a", "--name=b"},
      {"--no-mdns", "--no-mdns"},
      {"--no-mdns=true"},
      {"--no-mdns=false"},
      {"--no-mdns="},
      {"--peer"},
      {"--peer", "A", "B"},
      {"positional"},
      {"--", "positional"},
      {"--unknown"},
      {"-p", "1"},
  };
  for (const auto& args : table) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = parse_args(argv_of(args));
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr("Usage: tavorin-agent [OPTIONS]"));
    EXPECT_THAT(exit.err, HasSubstr("--help"));
  }
}

TEST(Args, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    auto result = parse_args(argv_of({"--http-port", "1", flag}));
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_THAT(exit.out, HasSubstr("Private offline LAN messaging and file transfer"));
    for (const char* shown : {"--data-dir DATA_DIR", "HTTP_PORT=38761", "TCP_PORT=38762",
                              "--name NAME", "--web-dir WEB_DIR", "--no-mdns", "--peer PEER"}) {
      EXPECT_THAT(exit.out, HasSubstr(shown));
    }
  }
  for (const char* flag : {"-V", "--version"}) {
    auto result = parse_args(argv_of({flag}));
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    const auto& exit = std::get<ParseExit>(result);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_EQ(exit.out, "tavorin-agent " + std::string(agent::version) + "\n");
  }
}

}  // namespace
