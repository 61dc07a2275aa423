#include "agent/files/prefix_digest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "agent/files/durable.hpp"
#include "agent/files/primitives.hpp"
#include "protocol/error.hpp"

namespace files {

namespace {

constexpr std::uint64_t kPiece = 64 * 1024;

}  // namespace

PrefixDigest::PrefixDigest(std::filesystem::path partial) : path_(std::move(partial)) {}

PrefixDigest::Fed PrefixDigest::feed(std::uint64_t end) {
  File file = open_read(path_);
  // A partial file removed and created anew (a retried offer) under the same
  // name holds other bytes than the prefix already fed.
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw tavorin::Error::io(errno);
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  if (!identity_) identity_ = identity;
  if (*identity_ != identity) return Fed::other_file;
  // Small pieces: a chunk-sized buffer stayed behind in every pool thread's
  // heap and added tens of MiB to the agent's resident memory.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - hashed_)));
  while (hashed_ < end) {
    check_stop();
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - hashed_));
    const std::size_t n = read_at(file, hashed_, std::span(buffer).first(want));
    if (n == 0) return Fed::file_ended;
    hash_.update(std::span(buffer).first(n));
    hashed_ += n;
  }
  return Fed::reached;
}

void PrefixDigest::advance(std::uint64_t end) noexcept {
  std::lock_guard lock(mutex_);
  if (!usable_ || end <= hashed_) return;
  try {
    usable_ = feed(end) == Fed::reached;
  } catch (...) {
    usable_ = false;
  }
}

std::optional<std::string> PrefixDigest::finish() {
  std::lock_guard lock(mutex_);
  if (!usable_) return std::nullopt;
  usable_ = false;
  if (feed(std::numeric_limits<std::uint64_t>::max()) == Fed::other_file) return std::nullopt;
  return hash_.finish();
}

std::uint64_t PrefixDigest::hashed() const {
  std::lock_guard lock(mutex_);
  return hashed_;
}

}  // namespace files
