/*
 * Turns filter text into directives and decides whether an event at a level and target is written.
 * parse splits the text at commas and trims each item. Each item becomes one directive, and a
 * later directive for the same target replaces an earlier one. The list is then ordered longest
 * target first, so the first directive that admits finds is the most specific matching one.
 */
#include "agent/log/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

namespace logging {

namespace {

std::string_view trim(std::string_view text) {
  // std::isspace also trims tabs, line feeds and carriage returns, not only spaces.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// False for a word that is not a level; `min` stays empty for "off".
bool level_word(std::string_view text, std::optional<Level>& min) {
  static constexpr std::pair<std::string_view, Level> levels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  std::string word = lower(text);
  min.reset();
  for (const auto& [name, level] : levels) {
    if (word == name) {
      min = level;
      return true;
    }
  }
  // "off" is the only word accepted that is not a level; any other word returns false with `min`
  // left empty.
  return word == "off";
}

// Module paths: identifiers joined by "::".
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  size_t start = 0;
  for (;;) {
    // Every part between "::" separators must be non-empty and made of letters, digits, '_' or
    // '-'. For example, "a::b" passes, while "a::" and "::a" fail on an empty part, and "a:::b"
    // fails on the ':' left in ":b".
    size_t end = target.find("::", start);
    std::string_view part = target.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 2;
  }
}

bool matches(std::string_view directive, std::string_view target) {
  // The empty target of a bare level matches every target. Otherwise the directive must be a
  // prefix that ends at the end of the target or at a "::". For example, "a::b" matches "a::b::c"
  // but not "a::bc".
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view text, std::string* why) {
  // Appended piece by piece: g++ 12 at -O3 takes `"..." + std::string(...)` for an
  // overlapping copy (-Wrestrict).
  auto invalid = [why](std::initializer_list<std::string_view> pieces) -> std::optional<Filter> {
    if (why != nullptr) {
      why->clear();
      for (std::string_view piece : pieces) why->append(piece);
    }
    return std::nullopt;
  };
  Filter filter;
  size_t start = 0;
  // After the last item, `start` becomes size + 1, which ends the loop. For "info,", the loop
  // reads "info", then the empty item after the comma, which it skips.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item =
        trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;

    Directive directive;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (level_word(item, directive.min)) {
        // a bare level: every target
      } else if (valid_target(item)) {
        directive.target = std::string(item);
        // A bare target admits every level of it.
        directive.min = Level::trace;
      } else {
        return invalid({"\"", item, "\" is neither a level nor a target"});
      }
    } else {
      std::string_view target = trim(item.substr(0, eq));
      std::string_view level = trim(item.substr(eq + 1));
      if (!valid_target(target)) {
        return invalid({"invalid target \"", target, "\" in \"", item, "\""});
      }
      if (!level_word(level, directive.min)) {
        return invalid({"invalid level \"", level, "\" in \"", item,
                        "\" (trace, debug, info, warn, error or off)"});
      }
      directive.target = std::string(target);
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_,
                  [&](const Directive& d) { return d.target == directive.target; });
    filter.directives_.push_back(std::move(directive));
  }
  // Text made only of commas and whitespace leaves no directive and is rejected.
  if (filter.directives_.empty()) return invalid({"no directive"});
  // The empty target of a bare level sorts last, so it applies only where no named target matches.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::default_filter() {
  return *parse(default_filter_text);
}

Filter Filter::from_env(const char* value, std::string* ignored) {
  if (ignored != nullptr) ignored->clear();
  // A null or empty value skips parsing and leaves `ignored` empty. An invalid value falls back to
  // the default with its reason in `ignored`.
  if (value != nullptr && value[0] != '\0') {
    if (auto filter = parse(value, ignored)) return *filter;
  }
  return default_filter();
}

bool Filter::admits(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match decides. An "off" directive drops the event even where a shorter directive
    // would admit it.
    if (matches(d.target, target)) return d.min && level >= *d.min;
  }
  // With the default filter, a target such as "other" matches nothing and is dropped.
  return false;
}

}  // namespace logging
