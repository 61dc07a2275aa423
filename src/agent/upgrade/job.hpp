#pragma once
// What the update helper needs to know, written by the preparation as
// "job.json" in the staging folder: one compact JSON object, members in the
// order below, no white space, no line end.
#include <filesystem>
#include <string>
#include <string_view>

namespace upgrade {

struct Job {
  std::filesystem::path install{};  // the installed "Tavorin.app"
  std::filesystem::path root{};     // the data directory
  std::filesystem::path cwd{};      // the preparing agent's working directory
  std::string origin{};             // base of the health request
  std::string version{};            // being installed
  std::string previous{};           // the preparing agent's version

  // Throws "job text is not valid UTF-8: <member>" rather than changing a
  // path: a changed path would send the helper elsewhere.
  std::string json() const;
  // All six members, once each and texts; unknown members are ignored.
  // Throws the JSON reader's error.
  static Job parse(std::string_view text);
};

}  // namespace upgrade
