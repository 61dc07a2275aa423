#pragma once
// Which log events are written: a list of directives "target=level", "target"
// (every level) or "level" (every target), separated by commas. An event takes
// the directive with the longest matching target; a directive's target matches
// itself and its modules ("tavorin_agent" matches "tavorin_agent::network" but
// not "tavorin_agentx"). Events that no directive matches are dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Replaces the default filter when it holds a valid filter.
inline constexpr const char* filter_env = "TAVORIN_LOG";
inline constexpr std::string_view default_filter_text = "tavorin_agent=info";

class Filter {
 public:
  // Nothing for an invalid or empty text, with `why` (when given) saying what
  // is wrong. Levels are trace, debug, info, warn, error and off, in any letter case.
  static std::optional<Filter> parse(std::string_view text, std::string* why = nullptr);
  static Filter default_filter();
  // The value of TAVORIN_LOG (null when unset); unset, empty and invalid
  // values give the default filter. `ignored` (when given) says why a value
  // that was set and not empty was ignored, and is left empty otherwise.
  static Filter from_env(const char* value, std::string* ignored = nullptr);

  bool admits(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;        // empty: every target
    std::optional<Level> min;  // nothing: off
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace logging
