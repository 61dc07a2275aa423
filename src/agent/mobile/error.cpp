/*
 * Turns failures into the fixed phone-session answers. A MobileError becomes a JSON error response
 * with its own status. The factories map a caught exception onto one of the fixed errors, logging
 * a summed WARN for I/O and registry failures but nothing for multipart ones.
 */
#include "agent/mobile/error.hpp"

#include "agent/http/answers.hpp"
#include "agent/http/multipart.hpp"
#include "agent/log/logging.hpp"

namespace mobile {

http::Response MobileError::answer() const {
  return http::json_response(status_, http::error_json(message_));
}

MobileError MobileError::io(const std::exception& failure) {
  // Each call adds one failure to a summed WARN. The failure's text goes only into the log's
  // `error` field and never into the answer.
  logging::summed(logging::Level::warn, "tavorin_agent::mobile", errors::kIo.message(), {},
                  {{"failures", 1u}}, logging::failure_interval, {{"error", failure}});
  return errors::kIo;
}

MobileError multipart_error(const std::exception& failure) {
  if (const auto* multipart = dynamic_cast<const http::MultipartError*>(&failure)) {
    if (multipart->kind() == http::MultipartError::Kind::too_large) return errors::kTooLarge;
  }
  if (const auto* rejection = dynamic_cast<const http::Rejection*>(&failure)) {
    if (rejection->status() == 413) return errors::kTooLarge;
  }
  return errors::kOneFile;
}

MobileError trust_error(const std::exception& failure) {
  logging::summed(logging::Level::warn, "tavorin_agent::mobile",
                  "mobile browser registry operation failed", {}, {{"failures", 1u}},
                  logging::failure_interval, {{"error", failure}});
  return errors::kTrust;
}

}  // namespace mobile
