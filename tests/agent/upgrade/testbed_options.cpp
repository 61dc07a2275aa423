// The update settings of the test builds tavorin-agent-testbed and -next:
// the product's, with the release site, keys and waits read from the JSON
// file named by TAVORIN_TEST_UPDATE_CONFIG. The update helper and the agents
// it starts inherit the variable, so the whole update runs against the test's
// site. Without the variable the build reaches no release site.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "agent/main/update_options.hpp"
#include "protocol/error.hpp"
#include "protocol/json.hpp"

namespace agent {

namespace json = protocol::json;

RunOptions update_options() {
  RunOptions options;
  const char* file = std::getenv("TAVORIN_TEST_UPDATE_CONFIG");
  if (file == nullptr) return options;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw tavorin::Error("cannot read " + std::string(file));
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const json::Value v = json::parse(text);
  if (v.kind != json::Kind::object) json::invalid_type(v, "struct TestUpdateConfig");
  upgrade::Config& c = options.updates;
  auto ms = [](const json::Value& x) { return std::chrono::milliseconds(json::read_u64(x)); };
  json::read_struct(
      v, "struct TestUpdateConfig",
      {
          {"release_base", [&](const json::Value& x) { c.release_base = json::read_string(x); }},
          {"api_base", [&](const json::Value& x) { c.api_base = json::read_string(x); }},
          {"account", [&](const json::Value& x) { c.account = json::read_string(x); }},
          {"repository", [&](const json::Value& x) { c.repository = json::read_string(x); }},
          {"public_key", [&](const json::Value& x) { c.public_key = json::read_string(x); }},
          {"ca_file", [&](const json::Value& x) { c.ca_file = json::read_string(x); }, true},
          {"ready_wait_ms", [&](const json::Value& x) { c.ready_wait = ms(x); }, true},
          {"agent_lock_wait_ms", [&](const json::Value& x) { c.agent_lock_wait = ms(x); }, true},
          {"health_window_ms", [&](const json::Value& x) { c.health_window = ms(x); }, true},
          {"drain_deadline_ms",
           [&](const json::Value& x) { options.update_drain_deadline = ms(x); }, true},
      });
  return options;
}

}  // namespace agent
