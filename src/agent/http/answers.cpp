#include "agent/http/answers.hpp"

#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace http {

std::string error_json(std::string_view message) {
  protocol::json::Writer w;
  // Messages may quote outside text; the answer must stay valid JSON.
  w.begin_object().key("error").string(protocol::text::sanitize_utf8(message)).end_object();
  return std::move(w).take();
}

Response Rejection::answer() const {
  Response r;
  r.status = status_;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = "request rejected";
  return r;
}

Response ApiError::answer() const {
  return json_response(400, error_json(error_.message()));
}

Response ok() {
  return json_response(200, R"({"ok":true})");
}

}  // namespace http
