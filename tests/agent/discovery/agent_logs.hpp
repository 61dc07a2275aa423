#pragma once
// What an agent started by a test wrote into its log files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace discovery_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every log file of the data directory, one after the other.
inline std::string logs_of(const std::filesystem::path& data) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs"))
    all += slurp(entry.path());
  return all;
}

}  // namespace discovery_test
