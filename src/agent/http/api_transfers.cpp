// The transfer list, the user's actions on a transfer and the download of a
// received file.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/files/async.hpp"
#include "agent/files/durable.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/api_handlers.hpp"
#include "agent/http/pool_job.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"

namespace http {

namespace {

// A pool hop per piece costs more than copying a small one: with 64 KiB pieces
// the hops alone held a download to under half of a plain server's rate.
constexpr std::size_t kPieceSize = 256 * 1024;

// The published file and the read of its next piece, started before the
// current one goes out so that the disk and the socket work side by side.
struct OpenFile {
  files::File file;
  std::uint64_t position = 0;
  std::optional<PoolJob<std::string>> ahead;
};

PoolJob<std::string> read_ahead(std::shared_ptr<OpenFile> open) {
  return PoolJob<std::string>::start([open] {
    std::string out(kPieceSize, '\0');
    const std::size_t got =
        files::read_at(open->file, open->position,
                       std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    out.resize(got);
    open->position += got;
    return out;
  });
}

asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<OpenFile> open) {
  if (!open->ahead) open->ahead = read_ahead(open);
  std::string piece = co_await open->ahead->result();
  open->ahead.reset();
  if (piece.empty()) co_return std::nullopt;
  open->ahead = read_ahead(open);
  co_return piece;
}

}  // namespace

asio::awaitable<Response> transfers(StatePtr state, Request&) {
  const auto list = co_await store::AsyncStore(state->store).transfers();
  co_return json_response(200, protocol::to_json_list(list));
}

asio::awaitable<Response> transfer_action(StatePtr state, Request& request) {
  std::string id = request.param("id");
  std::string action = request.param("action");
  co_await state->transfer_action(std::move(id), std::move(action));
  co_return ok();
}

// No gate: a completed file is never written again by the agent.
asio::awaitable<Response> download(StatePtr state, Request& request) {
  const std::string id = request.param("id");
  const protocol::Transfer transfer = co_await store::AsyncStore(state->store).transfer(id);
  if (transfer.direction != protocol::Direction::incoming ||
      transfer.status != protocol::TransferStatus::completed)
    throw tavorin::Error("file is not complete");
  const auto path = co_await files::async::download_path(state->settings, transfer);
  // Non-blocking open: a FIFO put at the name cannot hold a pool thread.
  auto open = std::make_shared<OpenFile>();
  open->file = co_await runtime::run_blocking(runtime::blocking_pool(),
                                              [&] { return files::open_read(path); });
  co_return attachment(transfer.name, transfer.size, [open] { return next_piece(open); });
}

}  // namespace http
