/*
 * Opens an outgoing transfer's spool snapshot, reads chunks from it, and marks the transfer failed
 * when the snapshot cannot be used. Every chunk read reopens the snapshot through open_source,
 * which checks that it is a regular file of exactly the recorded size.
 */
#include "agent/files/snapshot.hpp"

#include <algorithm>

#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"

namespace files {

File open_source(const Context& ctx, const protocol::Transfer& transfer) {
  File file;
  try {
    file = open_read(spool_path(ctx, transfer));
  } catch (const tavorin::Error& e) {
    throw e.context("source snapshot is missing");
  }
  // From the descriptor: the name may have changed since the open.
  Status st = stat_file(file);
  if (st.kind != Kind::regular || st.size != transfer.size) {
    throw tavorin::Error("source snapshot is incomplete");
  }
  return file;
}

std::vector<std::uint8_t> read_source_chunk(const Context& ctx,
                                            const protocol::Transfer& transfer) {
  File file = open_source(ctx, transfer);
  if (transfer.offset > transfer.size) throw tavorin::Error("source offset exceeds file size");
  // For example, with a size of 3 MiB and an offset of 2.5 MiB, n is 0.5 MiB; when the offset
  // equals the size, n is 0 and an empty chunk returns without any read.
  const uint64_t n = std::min(transfer.size - transfer.offset, chunk_size);
  std::vector<std::uint8_t> chunk(n);
  if (n == 0) return chunk;
  size_t got;
  try {
    got = read_at(file, transfer.offset, chunk);
  } catch (const tavorin::Error& e) {
    throw e.context("source snapshot could not be read completely");
  }
  // A short read, from a file cut after the stat, fails the call instead of returning part of a
  // chunk.
  if (got != n) {
    throw tavorin::Error("source snapshot could not be read completely",
                         {"unexpected end of file"});
  }
  return chunk;
}

void fail_source(const Context& ctx, protocol::Transfer& transfer, tavorin::Error cause) {
  transfer.status = protocol::TransferStatus::failed;
  transfer.failure_kind = protocol::TransferFailureKind::source_unavailable;
  transfer.error = "Source snapshot is unavailable; upload the file again. " + cause.message();
  save_transfer(ctx, transfer);
  ctx.notify();
}

}  // namespace files
