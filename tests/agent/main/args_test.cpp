/*
 * Checks parse_args, which turns an argv into either an Args value or a ParseExit holding an exit
 * status and texts for standard output and error. Each test puts a program path in front with
 * argv_of, then checks which alternative of the result holds. Accepted lines are checked through a
 * lambda per row. Refused lines must give status 2 with usage text on standard error only, and
 * help and version must give status 0 on standard output only. The help test also reads the help's
 * layout to tie every option line to the wording expected of it.
 */
#include "agent/main/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/log/version.hpp"

using agent::Args;
using agent::parse_args;
using agent::ParseExit;
using testing::HasSubstr;

namespace {

// parse_args takes argv[0] to be the program path, so the table rows leave it out and this puts a
// fixed one in front; its value is never checked.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/opt/tavorin/bin/tavorin-agent");
  return rest;
}

// One accepted command line and a lambda that checks only the fields that row is about.
struct Accepted {
  std::vector<std::string> args;
  std::function<void(const Args&)> check;
};

TEST(Args, AcceptedCommandLines) {
  const std::vector<Accepted> table = {
      {{},
       [](const Args& a) {
         // The empty row pins every default: optional fields unset, ports 38761 and 38762, no mDNS
         // switch and no peers.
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
  // SCOPED_TRACE labels any failure with the row's arguments; when a row is refused, the
  // ParseExit's err text is printed and the ASSERT ends the whole test.
  for (const auto& row : table) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    auto result = parse_args(argv_of(row.args));
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<ParseExit>(result).err;
    row.check(std::get<Args>(result));
  }
}

TEST(Args, UsageErrorsExitWithStatusTwoOnStandardError) {
  // Each row hits a different refusal: a port outside 0..65535 or not plain decimal digits, an
  // option with no value, a single-valued option or flag given twice, any value attached to
  // --no-mdns, a leftover positional word (even after --), and an unknown long or short option.
  // --peer may repeat but takes one value each time, so "B" is a stray positional.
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
    // Every refusal must leave standard output empty and put both the usage line and a pointer to
    // --help on standard error.
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, HasSubstr("Usage: tavorin-agent [OPTIONS]"));
    EXPECT_THAT(exit.err, HasSubstr("--help"));
  }
}

// Every option line of the help carries words beside the option, and says what
// the README says of it. An option missing from this table fails the test too.
TEST(Args, HelpExplainsEveryOption) {
  // Maps each option column exactly as printed in the help to phrases its description must
  // contain; keys are compared whole, so a changed metavar or default in the help fails the lookup
  // below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"-h,--help", {"help"}},
      {"-V,--version", {"version"}},
      {"--data-dir DATA_DIR", {"$XDG_DATA_HOME/tavorin", "~/.local/share/tavorin"}},
      {"--http-port HTTP_PORT=38761", {"0 picks a free port"}},
      {"--tcp-port TCP_PORT=38762", {"falls back to a free port when taken"}},
      {"--name NAME", {"name"}},
      {"--web-dir WEB_DIR", {"web beside the executable", "web/dist in the working directory"}},
      {"--no-mdns", {"multicast DNS", "--peer"}},
      {"--peer PEER ...", {"id@ip:port", "repeat"}},
  };
  auto result = parse_args(argv_of({"--help"}));
  ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
  std::vector<std::string> lines;
  // The help text is in ParseExit::out; it is split into lines so that wrapped descriptions can be
  // joined again.
  std::istringstream text(std::get<ParseExit>(result).out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);

  std::set<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t start = line.find_first_not_of(' ');
    // Only a line whose first non-blank character is '-' starts an option entry; headings, blank
    // lines and continuation lines are skipped here.
    if (start == std::string::npos || line[start] != '-') continue;
    // The option, then at least two blanks and its words; more of them follow
    // on lines indented to the words' column.
    const size_t end = line.find("  ", start);
    // Example: "  --name NAME  Device name" gives start 2, end 13, option "--name NAME" and said
    // 15. With no double blank the rest of the line is the option and words stays empty, which
    // fails the check below.
    const std::string option = line.substr(start, end == std::string::npos ? end : end - start);
    std::string words;
    const size_t said = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    if (said != std::string::npos) words = line.substr(said);
    // A following line continues the description only when its first non-blank column equals said;
    // pieces are joined with one space so a phrase broken by the wrap still matches.
    while (said != std::string::npos && i + 1 < lines.size() &&
           lines[i + 1].find_first_not_of(' ') == said) {
      words += " " + lines[++i].substr(said);
    }
    // Only the first line of each option entry is measured, since continuation lines are consumed
    // by the loop above.
    EXPECT_LE(line.size(), 80u);
    SCOPED_TRACE(line);
    EXPECT_NE(words, "") << "no words beside " << option;
    auto row = std::find_if(table.begin(), table.end(),
                            [&](const auto& entry) { return entry.first == option; });
    // The ASSERT ends the test at the first printed option that the table does not list.
    ASSERT_NE(row, table.end()) << "option not in the table: " << option;
    for (const auto& expected : row->second) EXPECT_THAT(words, HasSubstr(expected));
    seen.insert(option);
  }
  // The reverse check: a table option that never showed up in the help fails too.
  for (const auto& row : table) EXPECT_TRUE(seen.count(row.first)) << row.first;
}

TEST(Args, HelpAndVersionGoToStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    // --http-port 1 comes first to show that a help flag still wins after other valid options.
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
    // The version text is exactly the program name, a space, agent::version and a newline.
    EXPECT_EQ(exit.out, "tavorin-agent " + std::string(agent::version) + "\n");
  }
}

}  // namespace
