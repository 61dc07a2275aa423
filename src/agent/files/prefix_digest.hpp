#pragma once
// The running SHA-256 of an incoming file's durable prefix. After each chunk
// end the receiver has the bytes just synced read back from the partial file
// (never taken from the buffers they arrived in) and fed to the digest, off
// the critical path, while the next chunk arrives; the check after the last
// chunk then reads only the rest. A digest that meets any failure, or finds
// that the partial file is no longer the file it began with, is given up:
// `finish` returns nothing and the caller hashes the whole file instead.
//
// Every call blocks (file reads): run them on the blocking pool. Calls may
// come from several pool threads at once; they are serialised inside.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "agent/files/digest.hpp"

namespace files {

class PrefixDigest {
 public:
  explicit PrefixDigest(std::filesystem::path partial);
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // Feeds the file's bytes from where the digest stands up to `end`; nothing
  // when it stands there already. Never throws: a failure gives the digest up.
  void advance(std::uint64_t end) noexcept;
  // Feeds the rest of the file, up to its end, and returns the digest as 64
  // lowercase hex digits; nothing when the digest was given up (or finished
  // before). An error reading the rest throws as the file layer's, and so does
  // a stop (stopping_text), which gives the digest up.
  std::optional<std::string> finish();
  // The length of the prefix fed so far.
  std::uint64_t hashed() const;

 private:
  enum class Fed { reached, file_ended, other_file };
  // Reads from `hashed_` up to `end` or the end of the file, whichever comes first.
  Fed feed(std::uint64_t end);

  mutable std::mutex mutex_;
  const std::filesystem::path path_;
  Sha256 hash_;
  std::uint64_t hashed_ = 0;
  bool usable_ = true;
  std::optional<std::pair<dev_t, ino_t>> identity_;  // of the file first read
};

}  // namespace files
