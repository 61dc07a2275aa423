#pragma once
// What this executable's updates are configured with. The product links
// product_options.cpp (the build's compiled-in release addresses, the
// product's waits); the test executables link their own definition.
#include "agent/main/startup.hpp"

namespace agent {

// May throw; called once in `main`, before anything else runs.
RunOptions update_options();

}  // namespace agent
