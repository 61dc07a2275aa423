#pragma once
// The update endpoints. Both run the updater on the blocking pool (checks
// and downloads take seconds to minutes) and catch everything: once the
// request is read, every failure is the endpoint's fixed 502 sentence and
// the detail goes only to the log, never an ApiError.
//
//   POST /api/v1/updates/check  200 {"status":...}; 502
//   {"error":"无法检查更新，请确认网络连接后重试。"}
//                               (DEBUG "Update check failed", field `result`)
//   POST /api/v1/updates/apply  body {"version":...} at most 1,024 bytes;
//                               200 {"version":...}; 502
//                               {"error":"暂时无法安装更新，当前版本可以继续使用。请稍后重试。"}
//                               (WARN "Could not prepare update", field `result`)
#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/http/router.hpp"
#include "agent/updates/updater.hpp"

namespace api {

inline constexpr std::uint64_t apply_update_body_limit = 1024;

http::Handler check_update(updates::Updater updater);
// `data_dir` and `origin` are the agent's, handed to the preparation.
http::Handler apply_update(std::filesystem::path data_dir, std::string origin,
                           updates::Updater updater);

}  // namespace api
