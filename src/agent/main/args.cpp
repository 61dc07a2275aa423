#include "agent/main/args.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "agent/log/version.hpp"

namespace agent {

namespace {

constexpr const char* about = "Private offline LAN messaging and file transfer";

// CLI11 reads integers with base prefixes ("010" as 8, "0x10" as 16) and
// tolerates signs and blanks; a port is plain decimal digits only.
std::optional<std::uint16_t> decimal_port(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

const CLI::Validator port_check(
    [](std::string& text) {
      return decimal_port(text) ? std::string() : "'" + text + "' is not a port from 0 to 65535";
    },
    "");

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "tavorin-agent";
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "tavorin-agent" : name;
}

std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
  return "error: " + std::string(e.what()) + "\n\nUsage: " + app->get_name() +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

}  // namespace

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  CLI::App app{about, program_name(argv)};
  app.set_version_flag("-V,--version", "tavorin-agent " + std::string(version));
  app.failure_message(usage_failure);
  // The option column fits the longest option with room to spare; each line of
  // words is cut to end within 80 columns.
  app.get_formatter()->column_width(32);

  Args args;
  std::string http_port = std::to_string(default_http_port);
  std::string tcp_port = std::to_string(default_tcp_port);
  std::string name;
  std::string data_dir;
  std::string web_dir;

  auto* data_dir_opt =
      app.add_option("--data-dir", data_dir,
                     "Where the data lives; default\n$XDG_DATA_HOME/tavorin, else\n"
                     "~/.local/share/tavorin")
          ->type_name("DATA_DIR");
  app.add_option("--http-port", http_port,
                 "Port of the page and API on 127.0.0.1;\n0 picks a free port")
      ->type_name("HTTP_PORT")
      ->capture_default_str()
      ->check(port_check);
  app.add_option("--tcp-port", tcp_port,
                 "Port for paired agents; falls back to a\nfree port when taken")
      ->type_name("TCP_PORT")
      ->capture_default_str()
      ->check(port_check);
  auto* name_opt = app.add_option("--name", name, "This device's name as other devices see it")
                       ->type_name("NAME");
  auto* web_dir_opt =
      app.add_option("--web-dir", web_dir,
                     "The page's files; default web beside the\nexecutable, else web/dist in the "
                     "working\ndirectory")
          ->type_name("WEB_DIR");
  // Flags take the last of repeated occurrences unless told otherwise.
  app.add_flag("--no-mdns", args.no_mdns,
               "Do not announce this agent or find others by\nmulticast DNS; --peer devices still "
               "connect")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // One value per occurrence: "--peer A B" leaves B a positional, which is refused.
  app.add_option("--peer", args.peer, "A device to connect to, as id@ip:port;\nrepeat for more")
      ->type_name("PEER")
      ->allow_extra_args(false);

  // CLI11 takes the arguments after the program path in reverse order.
  std::vector<std::string> rest;
  for (size_t i = argv.size(); i > 1; --i) rest.push_back(argv[i - 1]);
  std::ostringstream out;
  std::ostringstream err;
  try {
    for (size_t i = 1; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "--") break;
      // disable_flag_override still lets "--no-mdns=true" through, and a
      // flag's result cannot tell "=true" from no value at all.
      if (arg.rfind("--no-mdns=", 0) == 0) throw CLI::ArgumentMismatch::FlagOverride("--no-mdns");
    }
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, out, err);
    // CLI11 exits 100-127 on usage errors; callers expect the usual 2.
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  if (data_dir_opt->count() > 0) args.data_dir = std::filesystem::path(data_dir);
  args.http_port = *decimal_port(http_port);
  args.tcp_port = *decimal_port(tcp_port);
  if (name_opt->count() > 0) args.name = name;
  if (web_dir_opt->count() > 0) args.web_dir = std::filesystem::path(web_dir);
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  std::vector<std::string> list(argv, argv + argc);
  auto result = parse_args(list);
  if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
  const auto& exit = std::get<ParseExit>(result);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace agent
