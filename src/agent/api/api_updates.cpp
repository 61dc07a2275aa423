#include "agent/api/api_updates.hpp"

#include "agent/api/requests.hpp"
#include "agent/http/extract.hpp"
#include "agent/log/logging.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"

namespace api {

namespace asio = boost::asio;

namespace json = protocol::json;

namespace {

constexpr std::string_view log_target = "tavorin_agent::http";

// The page may ask again at once, and a release site may fail every attempt
// as fast: summed.
void prepare_failed(logging::Fields result) {
  logging::summed(logging::Level::warn, log_target, "Could not prepare update", {},
                  {{"failures", 1u}}, logging::failure_interval, result);
}

}  // namespace

http::Handler check_update(updates::Updater updater) {
  return [updater = std::move(updater)](http::Request&) -> asio::awaitable<http::Response> {
    try {
      // The work captures by reference only: run_blocking waits for it even
      // when the request is cancelled, and a temporary with a destructor in an
      // awaited expression is not safe with every compiler.
      const updates::Update update =
          co_await runtime::run_blocking(runtime::blocking_pool(), [&] { return updater.check(); });
      co_return http::json_response(200, update.json());
    } catch (const std::exception& e) {
      logging::debug(log_target, "Update check failed", {{"result", e}});
    } catch (...) {
      logging::debug(log_target, "Update check failed", {{"result", "unknown failure"}});
    }
    co_return http::json_response(502, R"({"error":"无法检查更新，请确认网络连接后重试。"})");
  };
}

http::Handler apply_update(std::filesystem::path data_dir, std::string origin,
                           updates::Updater updater) {
  return [data_dir = std::move(data_dir), origin = std::move(origin),
          updater = std::move(updater)](http::Request& request) -> asio::awaitable<http::Response> {
    // Body refusals (type, size, shape) are the framework's answers.
    const ApplyUpdate body = co_await http::json_body<ApplyUpdate>(request);
    try {
      co_await runtime::run_blocking(runtime::blocking_pool(),
                                     [&] { updater.prepare(body.version, data_dir, origin); });
      json::Writer w;
      w.begin_object().key("version").string(body.version).end_object();
      co_return http::json_response(200, std::move(w).take());
    } catch (const std::exception& e) {
      prepare_failed({{"result", e}});
    } catch (...) {
      prepare_failed({{"result", "unknown failure"}});
    }
    co_return http::json_response(
        502, R"({"error":"暂时无法安装更新，当前版本可以继续使用。请稍后重试。"})");
  };
}

}  // namespace api
