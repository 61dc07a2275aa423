#pragma once
// One phone session: the data it holds, its phases and the views the phone page
// and the desktop page read.
//
// At most one session exists at a time, in the slot `State.mobile`. `mobile::open`
// builds it complete and no field is replaced afterwards: everything but `data`,
// `upload_lock` and the two tokens is fixed, so handlers read those without a
// lock. It is shared (std::shared_ptr) by the slot, the phone listener's router,
// its serving task and every request in progress, and freed by the last holder.
//
// A session is live while `cancel` is not cancelled and the steady clock is
// strictly before `deadline`; a session that is not live counts as absent even
// while it still sits in the slot.
//
// Lock order: `State.mobile`, then the registry's records, then `data`;
// `upload_lock`, when taken, comes before `data`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/files/context.hpp"
#include "agent/http/message.hpp"
#include "agent/mobile_trust/registry.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mutex.hpp"

namespace state {
class State;
}

namespace mobile {

using Clock = std::chrono::steady_clock;
using mobile_trust::RememberedBrowser;

// Largest size of one file, and of all files of a session together: 2 GiB.
inline constexpr std::uint64_t kSizeCap = 2'147'483'648;
// Files a session holds at most.
inline constexpr std::size_t kMaxFiles = 16;

struct RememberedCredential {
  RememberedBrowser browser;
  std::string token;  // the plain remember token, 64 lowercase hex digits
};

// The browser that claimed the session. Copies are deep (the credential too).
struct Browser {
  std::string token;  // value of the session cookie, 64 lowercase hex digits
  std::string code;   // six decimal digits, leading zeros kept
  std::string name;   // from the User-Agent
  std::optional<RememberedCredential> remembered;
};

// Moves only forward: inviting to pending or approved, pending to approved.
struct Phase {
  struct Inviting {
    std::string invite;  // 32 lowercase hex digits; used by one claim only
  };
  struct Pending {
    Browser browser;
  };
  struct Approved {
    Browser browser;
  };
  std::variant<Inviting, Pending, Approved> value;

  // The claiming browser in pending and approved; null while inviting.
  const Browser* browser() const;
  bool approved() const { return std::holds_alternative<Approved>(value); }
};

enum class FileDirection { to_computer, to_mobile };
std::string_view to_string(FileDirection direction);

// Where the bytes of a stored file are. A temporary file is deleted when the
// value goes (a failed deletion is ignored); a saved one is only forgotten.
// Move-only: the value owns the temporary file.
class FileLocation {
 public:
  static FileLocation temporary(std::filesystem::path path);
  static FileLocation saved(std::filesystem::path path);
  FileLocation(FileLocation&& other) noexcept;
  FileLocation& operator=(FileLocation&& other) noexcept;
  FileLocation(const FileLocation&) = delete;
  FileLocation& operator=(const FileLocation&) = delete;
  ~FileLocation();

  const std::filesystem::path& path() const { return path_; }
  bool is_temporary() const { return temporary_; }

 private:
  FileLocation(std::filesystem::path path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}
  void drop() noexcept;
  std::filesystem::path path_;
  bool temporary_ = false;
};

// One file held by the session; it lives exactly as long as it is listed.
struct StoredFile {
  std::string id;    // UUID v4, hyphenated lowercase
  std::string name;  // already safe for the disk
  std::uint64_t size = 0;
  FileDirection direction = FileDirection::to_computer;
  FileLocation location;
};

struct SessionData {
  Phase phase;
  std::vector<StoredFile> files;  // in the order added; at most 16, 2 GiB in all
};

// The phone page's three files, read once when the session opens.
struct Assets {
  std::string index;   // index.html
  std::string script;  // main.js
  std::string style;   // style.css
};

// Views: compact JSON, members in this order, absent values as null.
struct FileInfo {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  FileDirection direction = FileDirection::to_computer;
};

struct MobileView {
  std::string phase;  // "inviting", "pending" or "approved"
  std::optional<std::string> code;
  bool remembered = false;
  std::optional<std::string> remembered_browser_id;
  std::int64_t expires_at = 0;
  std::uint64_t max_file_size = 0;
  std::vector<FileInfo> files;
};

struct DesktopSession {
  std::string url;
  MobileView view;  // its seven members follow `url` at the same level
};

struct DesktopView {
  std::vector<std::string> addresses;
  std::optional<DesktopSession> session;
  std::vector<RememberedBrowser> remembered_browsers;
};

std::string to_json(const MobileView& view);
std::string to_json(const DesktopView& view);

class Session {
 public:
  std::string host;    // bound address and port, e.g. "192.168.1.20:40123"
  std::string origin;  // "http://" + host
  std::string url;     // origin + "/mobile/#" + invite
  std::string cookie;  // "tavorin_mobile_" + 32 hex digits
  std::shared_ptr<mobile_trust::Registry> registry;
  // Cancelled when the session is over; stays cancelled.
  runtime::CancellationToken cancel;
  // Cancelled as soon as the phone listener's socket has closed (before its
  // connections drain), and only then.
  runtime::CancellationToken closed;
  std::filesystem::path data_dir;      // its "downloads" is the default download folder
  std::filesystem::path spool_dir;     // drafts of files for the phone
  std::filesystem::path download_dir;  // drafts of and files from the phone
  std::string draft_prefix;            // ".tavorin-mobile-" + device id + "-"
  Assets assets;
  std::int64_t expires_at = 0;  // shown only
  Clock::time_point deadline;   // enforced
  std::uint64_t max_file_size = 0;
  // Held by the one upload in progress and by end(); guards no data.
  runtime::AsyncMutex upload_lock;
  runtime::Mutex<SessionData> data;

  // What readying the download folder needs: the data folder alone.
  files::Context files_context() const { return files::Context{data_dir, nullptr, {}}; }

  // Neither cancelled nor at or past the deadline.
  bool live() const;

  // The phone's view; the caller holds `data`. Never fails.
  MobileView view(const SessionData& data) const;

  // Succeeds when a Cookie piece named `cookie` carries the phase's browser
  // token exactly; throws 403 "mobile request rejected" otherwise, and always
  // while inviting.
  void authorize_browser(const http::Headers& headers, const Phase& phase) const;
  // Whether authorize_browser would succeed.
  bool shows_browser(const http::Headers& headers, const Phase& phase) const;

  // Cancels the session, waits for the upload in progress to let go, then drops
  // the listed files in list order (temporary ones deleted, saved ones kept).
  // Leaves the phase, the slot and `closed` alone; never fails; running it again
  // finds nothing left to do.
  boost::asio::awaitable<void> end();
};

// Takes the session out of `State.mobile`, ends it and waits until its listener
// has closed its socket, all under the slot's lock. Never fails; with an empty
// slot it returns as soon as it has the lock.
boost::asio::awaitable<void> shutdown(state::State& state);

}  // namespace mobile
