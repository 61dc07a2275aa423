#pragma once
// Clean-up of an upload that never reached its commit. The upload handler
// makes one guard per upload, before it reserves storage or creates the
// snapshot, and marks it done right after the store has committed the
// transfer. A guard dropped without that mark (a refused reservation, a broken
// body, a failed commit, a browser that went away) starts a detached task that
// removes the snapshot and releases the reservation, retrying briefly before it
// gives up with one warning; the next start removes whatever it left.
#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "store/store.hpp"

namespace files {

struct CleanupTiming {
  int attempts = 20;
  std::chrono::milliseconds pause{100};  // after every failed attempt
};

class UploadGuard {
 public:
  // `path` is the upload's snapshot (spool / id + ".send"), `id` the upload id
  // that the reservation row and the committed transfer carry. The clean-up
  // task, if any, runs on `executor`.
  UploadGuard(boost::asio::any_io_executor executor, std::filesystem::path path, store::Store store,
              std::string id, CleanupTiming timing = {});
  UploadGuard(const UploadGuard&) = delete;
  UploadGuard& operator=(const UploadGuard&) = delete;
  // Never throws and never waits: an armed guard only copies what the task
  // needs and starts it.
  ~UploadGuard();

  // The transfer is committed; dropping the guard does nothing any more.
  void set_done() noexcept { done_ = true; }
  bool done() const noexcept { return done_; }

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path path_;
  store::Store store_;
  std::string id_;
  CleanupTiming timing_;
  bool done_ = false;
};

// The task an armed guard starts: at most `timing.attempts` attempts, each
// followed by `timing.pause` when it fails. An attempt stops at once when a
// transfer with the id exists (the commit won the race); otherwise it removes
// the snapshot (already gone counts) and deletes the reservation row. After
// the last failed attempt: WARN "upload cleanup failed; reservation retained
// until restart" with `upload_id`. The errors of single attempts are dropped.
boost::asio::awaitable<void> clean_up_upload(std::filesystem::path path, store::Store store,
                                             std::string id, CleanupTiming timing = {});

}  // namespace files
