#pragma once
// The ways a phone session finds its download folder gone, for the tests of
// opening a session and of uploading into it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mobile_test {

struct MissingFolder {
  const char* name;
  // Breaks the folder under the data folder `data`; answers the download
  // folder the settings then name.
  std::function<std::filesystem::path(const std::filesystem::path& data)> breaks;
  // Made again (INFO "download folder made again" naming it), else refused.
  bool made_again;
  // The parts of the one log line it leaves: its level, message and folder.
  std::function<std::vector<std::string>(const std::filesystem::path& data)> logged;
  const char* absent;  // under the data folder, if any: must not exist afterwards
};

// The default folder deleted; the default a link to a disk not mounted; a
// chosen folder on a disk not mounted (its mount point there, empty).
inline std::vector<MissingFolder> missing_folders() {
  namespace fs = std::filesystem;
  const auto refused = [](std::string error) {
    return std::vector<std::string>{"WARN", "tavorin_agent::mobile",
                                    "mobile file transfer I/O failed", std::move(error)};
  };
  return {
      {"default deleted",
       [](const fs::path& data) {
         fs::remove(data / "downloads");
         return data / "downloads";
       },
       true,
       [](const fs::path& data) {
         return std::vector<std::string>{"INFO", "tavorin_agent::files",
                                         "download folder made again",
                                         (data / "downloads").string()};
       },
       nullptr},
      {"default a dangling link",
       [](const fs::path& data) {
         fs::remove(data / "downloads");
         fs::create_directory_symlink(data / "disk" / "downloads", data / "downloads");
         return data / "downloads";
       },
       false,
       [refused](const fs::path& data) {
         return refused("download folder " + (data / "downloads").string() + " is a link to " +
                        (data / "disk" / "downloads").string() + ", which is missing");
       },
       "disk"},
      {"chosen folder not mounted",
       [](const fs::path& data) {
         fs::create_directory(data / "mnt");
         return data / "mnt" / "disk";
       },
       false,
       [refused](const fs::path& data) {
         return refused("download folder " + (data / "mnt" / "disk").string() + " is missing");
       },
       "mnt/disk"},
  };
}

}  // namespace mobile_test
