#pragma once
// The outgoing side: every read of an outgoing file goes to its snapshot in
// the spool, reopened and checked for each offer and each chunk, so a snapshot
// removed or cut short in between is noticed at the next use. These block;
// run them on the blocking pool.
#include <cstdint>
#include <vector>

#include "agent/files/context.hpp"
#include "agent/files/durable.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace files {

// The snapshot opened read-only, when it is a regular file of exactly the
// transfer's size. "source snapshot is missing" (over the OS error) when it
// cannot be opened, "source snapshot is incomplete" when it is not such a file.
File open_source(const Context& ctx, const protocol::Transfer& transfer);

// The logical chunk at the transfer's offset: min(size - offset, 1 MiB) bytes,
// empty at the end of the file.
std::vector<std::uint8_t> read_source_chunk(const Context& ctx, const protocol::Transfer& transfer);

// Marks an outgoing transfer failed with failure kind source_unavailable and
// the error text "Source snapshot is unavailable; upload the file again. "
// followed by `cause`'s outermost message, saves it and sends a change notice.
// On a failed save the error is thrown, no notice is sent and `transfer` keeps
// its new values.
void fail_source(const Context& ctx, protocol::Transfer& transfer, tavorin::Error cause);

}  // namespace files
