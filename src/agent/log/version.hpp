#pragma once
// The agent's version: shown by --version, in the ready line, reported by the
// health endpoint and compared by the updater. Change it only in version.cpp:
// it is defined there, apart from every library, so a test build of the next
// release differs in that one object file.
#include <string_view>

namespace agent {

extern const std::string_view version;

}  // namespace agent
