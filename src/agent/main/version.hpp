#pragma once
// The agent's version: shown by --version, in the ready line, reported by the
// health endpoint and compared by the updater. Change it only here.
#include <string_view>

namespace agent {

inline constexpr std::string_view version = "0.2.0-preview.5";

}  // namespace agent
