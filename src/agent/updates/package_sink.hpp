#pragma once
// The rules that decide whether a downloaded package is the published one.
// The download pushes pieces as libcurl delivers them; `copy_verified` pulls
// from a reader; both go through one `PackageSink`, so the rules live here
// only. Every call blocks (writes and a sync): run it on the blocking pool.
//
// Errors:
//   "unexpected package size"   a piece would pass the expected size (none of
//                               that piece is written)
//   "package checksum mismatch" at the end, fewer bytes than expected or
//                               another SHA-256
//   the I/O error of a write or of the sync
#include <cstdint>
#include <functional>
#include <span>

#include "agent/files/durable.hpp"
#include "transport/crypto.hpp"

namespace updates {

using Digest = transport::crypto::Digest;

class PackageSink {
 public:
  // `destination` is open and empty and outlives the sink.
  PackageSink(const files::File& destination, uint64_t expected_size, const Digest& expected);

  // Counts first, then hashes and writes the piece.
  void feed(std::span<const std::uint8_t> piece);
  // Checks the count and the digest, then syncs the file's data and metadata.
  void finish();

  uint64_t count() const { return count_; }

 private:
  const files::File& destination_;
  uint64_t expected_size_;
  Digest expected_;
  uint64_t count_ = 0;
  transport::crypto::Sha256 hash_;
};

// Reads `read` (a read of 0 bytes ends the body; a read error is thrown by it)
// into `destination` in pieces of 65,536 bytes, through a PackageSink.
void copy_verified(const std::function<size_t(std::span<std::uint8_t>)>& read,
                   const files::File& destination, uint64_t expected_size, const Digest& expected);

}  // namespace updates
