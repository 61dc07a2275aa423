#pragma once
// The web directory served as files: what no API route answers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http/router.hpp"

namespace http {

// Serves GET and HEAD from `web_dir`: a directory's "index.html" for a path naming
// the directory, a content type by extension, 404 for anything missing or outside
// the folder (".." segments, encoded separators, NUL, symbolic links leading out),
// 503 when the file cannot be opened for want of descriptors or memory, 405 for
// other methods. The folder need not exist yet when this is built.
Handler static_files(std::filesystem::path web_dir);

// The content type for a file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view file_name);

// The relative file path a raw request path names, or nullopt when the path must
// not reach the file system at all.
std::optional<std::filesystem::path> static_relative_path(std::string_view raw_path);

}  // namespace http
