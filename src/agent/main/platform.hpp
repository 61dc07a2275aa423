#pragma once
// This build's short lower-case system name: the platform of the own device,
// the first word of its default name.
#include <string_view>

namespace agent {

inline constexpr std::string_view platform = "linux";

}  // namespace agent
