/*
 * Builds the product's configuration from the compiled-in built_in_* constants; every other field
 * keeps its default.
 */
#include "agent/upgrade/config.hpp"

#include "agent/upgrade/built_in_config.hpp"

namespace upgrade {

Config Config::built_in() {
  Config config;
  config.release_base = built_in_release_base;
  config.api_base = built_in_api_base;
  config.account = built_in_account;
  config.repository = built_in_repository;
  config.public_key = built_in_public_key;
  return config;
}

}  // namespace upgrade
