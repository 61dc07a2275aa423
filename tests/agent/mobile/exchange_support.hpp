#pragma once
// A hand-built phone session over a fresh state in a temporary folder, and
// requests made by hand, for the file exchange and forgetting a browser.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/http/message.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/exchange.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "agent/state/state.hpp"
#include "main/temp_dir.hpp"
#include "runtime/support.hpp"

namespace mobile_test {

namespace fs = std::filesystem;
using mobile::FileDirection;

inline const std::string kOwnId(64, '0');
inline const std::string kBoundary = "TavorinPhoneBoundary42";
inline const std::string kToken(64, 'b');
inline const std::string kCookieName = "tavorin_mobile_" + std::string(32, 'c');

// One multipart part; no filename parameter when `filename` is absent.
std::string part(const std::string& name, std::optional<std::string> filename,
                 const std::string& data);
// Parts, then the closing delimiter.
std::string form(const std::vector<std::string>& parts);
// A form with one "file" field.
inline std::string file_form(const std::string& filename, const std::string& data) {
  return form({part("file", filename, data)});
}

// A request with a multipart body and the given header lines ("name", "value").
http::Request post(std::string body, std::uint64_t limit = http::kDefaultBodyLimit,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// What a call answered: the MobileError's status and text, or success.
struct Answer {
  int status = 200;
  std::string message;
  std::optional<mobile::FileInfo> info;
  std::string body;  // a download's body as far as it went
  std::optional<std::uint64_t> length;
};

class Phone {
 public:
  // A live session whose browser is approved; `max_file_size` as the session's.
  explicit Phone(std::uint64_t max_file_size = 1024);
  ~Phone();

  state::State& state() { return *state_; }
  const mobile::SessionPtr& session() { return session_; }
  runtime::test::Runtime& runtime() { return runtime_; }
  fs::path spool() const { return dir_.path() / "spool"; }
  fs::path downloads() const { return dir_.path() / "downloads"; }

  // The session cookie with the browser's token, as its Cookie header.
  http::Headers cookie() const;
  void set_pending();
  void remember(const std::string& record_id);

  Answer upload(FileDirection direction, const std::string& body,
                std::optional<http::Headers> cookie, std::uint64_t limit = 1 << 20);
  // The phone's upload with its cookie.
  Answer send(const std::string& body, std::uint64_t limit = 1 << 20) {
    return upload(FileDirection::to_computer, body, cookie(), limit);
  }
  // The desktop's staging, no cookie, under the local API's body limit.
  Answer stage(const std::string& body) {
    return upload(FileDirection::to_mobile, body, std::nullopt, http::kDefaultBodyLimit);
  }
  // Runs the download and reads its whole body.
  Answer download(const std::string& id, FileDirection direction,
                  std::optional<http::Headers> cookie);

  // Drafts left in the spool and the download folder (staged files, listed
  // under their draft names, are not drafts).
  std::vector<std::string> drafts() const;
  std::size_t file_count();

 private:
  TempDir dir_{"tavorin-phone"};
  runtime::test::ExpectGone store_closed_;
  runtime::test::Runtime runtime_;
  std::shared_ptr<state::State> state_;
  mobile::SessionPtr session_;
};

std::string read_file(const fs::path& path);
inline mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace mobile_test
