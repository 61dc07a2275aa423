#pragma once
// The platform this build runs on, as release packages name it: in the
// package's file name and as the folder that holds the bundle inside it.
#include <string_view>

namespace upgrade {

#if defined(__x86_64__)
inline constexpr std::string_view target = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
inline constexpr std::string_view target = "aarch64-unknown-linux-gnu";
#else
#error "upgrade: no release target for this processor"
#endif

}  // namespace upgrade
