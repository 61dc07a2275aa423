/*
 * Turns a Job into the one-line JSON object the update helper reads, and back again. Writing walks
 * a fixed table of the six members, so their order never changes. Reading lets read_struct hand
 * each known member to a setter that stores its string as text or as a path.
 */
#include "agent/upgrade/job.hpp"

#include "protocol/error.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace upgrade {

namespace json = protocol::json;

std::string Job::json() const {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"install", install.native()}, {"root", root.native()},
      {"cwd", cwd.native()},         {"origin", origin},
      {"version", version},          {"previous", previous},
  };
  json::Writer w;
  w.begin_object();
  for (const auto& [name, text] : members) {
    // Each member is checked just before it is written. The first one that is not valid UTF-8
    // throws, and no text is returned.
    if (!protocol::text::valid_utf8(text))
      throw tavorin::Error("job text is not valid UTF-8: " + std::string(name));
    w.key(name).string(text);
  }
  w.end_object();
  return std::move(w).take();
}

Job Job::parse(std::string_view text) {
  const json::Value v = json::parse(text);
  if (v.kind != json::Kind::object) json::invalid_type(v, "struct Job");
  Job job;
  json::read_struct(
      v, "struct Job",
      {
          {"install", [&](const json::Value& x) { job.install = json::read_string(x); }},
          {"root", [&](const json::Value& x) { job.root = json::read_string(x); }},
          {"cwd", [&](const json::Value& x) { job.cwd = json::read_string(x); }},
          {"origin", [&](const json::Value& x) { job.origin = json::read_string(x); }},
          {"version", [&](const json::Value& x) { job.version = json::read_string(x); }},
          {"previous", [&](const json::Value& x) { job.previous = json::read_string(x); }},
      });
  return job;
}

}  // namespace upgrade
