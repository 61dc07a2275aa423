#pragma once
// The file an upload of a phone session streams into: its draft. (A draft
// from the phone gets its final name through `files::rename_new`, which never
// replaces a file.)
//
// A draft is created new, read-write, close-on-exec, mode 0600: the umask can
// only narrow that, so a draft is never readable by anyone but the owner, and
// a file saved from it keeps the mode. It is held by a `TemporaryPath` that
// deletes it on every way out until the step that hands it over disarms it.
//
// Everything here blocks except `write_draft`; run the rest on the blocking pool.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/files/durable.hpp"

namespace mobile {

// A path that is deleted when the value is dropped, unless `release` handed it
// over first. A failed deletion is ignored. Moving hands the duty over.
class TemporaryPath {
 public:
  TemporaryPath() = default;
  explicit TemporaryPath(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryPath(TemporaryPath&& other) noexcept;
  TemporaryPath& operator=(TemporaryPath&& other) noexcept;
  TemporaryPath(const TemporaryPath&) = delete;
  TemporaryPath& operator=(const TemporaryPath&) = delete;
  // Unlinks the file; blocking, but a single unlink. The upload's own failure
  // paths delete their draft on the pool first (`discard`), so this runs with a
  // path only when a task is torn down without reaching them.
  ~TemporaryPath();

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }
  // Disarms: the file stays, and the caller now owns its fate.
  std::filesystem::path release();
  // Deletes the file now (ignoring failures) and disarms.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

struct Draft {
  files::File file;
  TemporaryPath path;
};

// Creates `dir` / (`base` + ".part") new: fails with EEXIST when any entry has
// that name (no retry, no random part). Throws tavorin::Error::io.
Draft create_draft(const std::filesystem::path& dir, std::string_view base);

// `create_draft` on the blocking pool. Throws tavorin::Error::io, or
// "blocking pool is not running".
boost::asio::awaitable<Draft> write_draft(std::filesystem::path dir, std::string base);

// Deletes a draft on the blocking pool (failures ignored), so that the answer
// to a failed upload leaves only after its draft is gone. Never throws, also
// in a task that is being cancelled.
boost::asio::awaitable<void> discard(TemporaryPath& draft);

}  // namespace mobile
