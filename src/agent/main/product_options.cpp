#include "agent/main/update_options.hpp"

namespace agent {

RunOptions update_options() {
  return {.updates = updates::Config::built_in()};
}

}  // namespace agent
