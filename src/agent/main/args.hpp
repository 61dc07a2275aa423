#pragma once
// The agent's command line. Parsing either yields Args or ends the process:
// help and version print to standard output with status 0, every usage error
// prints to standard error with status 2.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace agent {

inline constexpr std::uint16_t default_http_port = 38761;
inline constexpr std::uint16_t default_tcp_port = 38762;

struct Args {
  std::optional<std::filesystem::path> data_dir;
  std::uint16_t http_port = default_http_port;
  std::uint16_t tcp_port = default_tcp_port;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> web_dir;
  bool no_mdns = false;
  std::vector<std::string> peer;  // in command-line order

  // Parses the process arguments; does not return on help, version or a
  // usage error (the process exits with the parser's status).
  static Args parse(int argc, const char* const* argv);
};

// What the parser says instead of returning Args: the text for standard output
// or standard error, and the exit status (0 for help and version, 2 otherwise).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The same parse without ending the process. argv[0] is the program path.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

}  // namespace agent
