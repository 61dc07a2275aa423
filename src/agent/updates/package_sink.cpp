/*
 * Checks a downloaded package against its published size and SHA-256 while writing it. Each piece
 * is size-checked, hashed and written at the running count. `finish` then compares both totals
 * before syncing. `copy_verified` drives the same sink from a pull-style reader, so `finish` must
 * follow every `feed`.
 */
#include "agent/updates/package_sink.hpp"

#include <vector>

#include "protocol/error.hpp"

namespace updates {

using tavorin::Error;

PackageSink::PackageSink(const files::File& destination, uint64_t expected_size,
                         const Digest& expected)
    : destination_(destination), expected_size_(expected_size), expected_(expected) {}

// Subtracting keeps the test from wrapping, since `count_` never passes `expected_size_`. With an
// expected size of 100, a count of 90 and a piece of 20, the piece is refused.
void PackageSink::feed(std::span<const std::uint8_t> piece) {
  // Counted before anything is written: no byte beyond the published size
  // ever reaches the disk.
  if (piece.size() > expected_size_ - count_) throw Error("unexpected package size");
  hash_.update(piece);
  files::write_at(destination_, count_, piece);
  count_ += piece.size();
}

void PackageSink::finish() {
  // With a short count the `||` skips `hash_.finish()`, and the same error is thrown.
  if (count_ != expected_size_ || hash_.finish() != expected_)
    throw Error("package checksum mismatch");
  files::sync(destination_);
}

void copy_verified(const std::function<size_t(std::span<std::uint8_t>)>& read,
                   const files::File& destination, uint64_t expected_size, const Digest& expected) {
  PackageSink sink(destination, expected_size, expected);
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const size_t n = read(buffer);
    // Only a zero-byte read ends the loop. A reader that keeps returning bytes is stopped by
    // `feed` once the expected size would be passed.
    if (n == 0) break;
    sink.feed(std::span<const std::uint8_t>(buffer).first(n));
  }
  sink.finish();
}

}  // namespace updates
