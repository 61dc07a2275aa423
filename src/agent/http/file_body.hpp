#pragma once
// The body of a file download: the open file read piece by piece on the
// blocking pool, the next piece read while the current one goes out. Give it
// to `http::attachment`, which bounds it by the announced size.
#include <optional>

#include "agent/files/durable.hpp"
#include "agent/http/message.hpp"
#include "runtime/cancellation.hpp"

namespace http {

// Pieces of `file` from its start until it ends. With `stop`, the body also
// ends (short of the file) as soon as `stop` is cancelled: a piece being read
// then is dropped. A read failure throws, which ends the answer early too.
BodyPieces file_pieces(files::File file, std::optional<runtime::CancellationToken> stop = {});

}  // namespace http
