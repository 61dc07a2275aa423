/*
 * Gives run options with only the built-in update configuration set.
 */
#include "agent/main/update_options.hpp"

namespace agent {

RunOptions update_options() {
  return {.updates = upgrade::Config::built_in()};
}

}  // namespace agent
