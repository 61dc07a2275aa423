#pragma once
// The error answer of every phone-session handler, on the phone listener and
// under "/api/v1/mobile" on the loopback listener: a status and a fixed English
// text, never built from input, answered as {"error": message} with the content
// type exactly "application/json". Handlers throw it; both routers answer it with
// its own status and text.
#include <cstdint>
#include <exception>
#include <string_view>

#include "agent/http/message.hpp"

namespace mobile {

class MobileError : public std::exception {
 public:
  MobileError(std::uint16_t status, std::string_view message)
      : status_(status), message_(message) {}

  std::uint16_t status() const noexcept { return status_; }
  std::string_view message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.data(); }

  http::Response answer() const;

  // 500 "mobile file transfer I/O failed", after a WARN of that text (target
  // tavorin_agent::mobile, field `error` with the failure's text). The answer
  // never shows the failure itself.
  static MobileError io(const std::exception& failure);

 private:
  std::uint16_t status_;
  std::string_view message_;  // always a literal
};

namespace errors {
inline const MobileError kNoAddress{400, "select an available private IPv4 address"};
inline const MobileError kCodeMismatch{400, "comparison code does not match"};
inline const MobileError kOneFile{400, "upload one file at a time"};
inline const MobileError kRejected{403, "mobile request rejected"};
inline const MobileError kFileNotFound{404, "mobile file not found"};
inline const MobileError kAlreadyOpen{409, "a mobile session is already open"};
inline const MobileError kNotAwaiting{409, "no browser is awaiting approval"};
inline const MobileError kUploadBusy{409, "another mobile upload is in progress"};
inline const MobileError kNeedsApproval{409, "desktop approval is required"};
inline const MobileError kEnded{410, "mobile session ended"};
inline const MobileError kFileCount{413, "mobile file count limit exceeded"};
inline const MobileError kTooLarge{413, "mobile file or session size limit exceeded"};
inline const MobileError kIo{500, "mobile file transfer I/O failed"};
inline const MobileError kTrust{500, "cannot save remembered browser"};
inline const MobileError kPageUnavailable{503, "mobile page is unavailable"};
}  // namespace errors

// A failure of reading a multipart body: 413 "mobile file or session size limit
// exceeded" when the body or a field passed its limit, else 400 "upload one file
// at a time". Nothing is logged.
MobileError multipart_error(const std::exception& failure);

// A failure of the remembered-browser registry (or of drawing a token): one WARN
// "mobile browser registry operation failed" (field `error`), then 500 "cannot
// save remembered browser".
MobileError trust_error(const std::exception& failure);

}  // namespace mobile
