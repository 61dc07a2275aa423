#include "agent/log/version.hpp"

namespace agent {

// The test build of the next release defines this to another version.
#ifndef TAVORIN_AGENT_VERSION
#define TAVORIN_AGENT_VERSION "0.2.0-preview.5"
#endif

const std::string_view version = TAVORIN_AGENT_VERSION;

}  // namespace agent
