#include "agent/http/file_body.hpp"

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "agent/http/pool_job.hpp"
#include "runtime/race.hpp"

namespace http {

namespace {

// A pool hop per piece costs more than copying a small one: with 64 KiB pieces
// the hops alone held a download to under half of a plain server's rate.
constexpr std::size_t kPieceSize = 256 * 1024;

struct OpenFile {
  files::File file;
  std::uint64_t position = 0;
  std::optional<PoolJob<std::string>> ahead;
  std::optional<runtime::CancellationToken> stop;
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

// The read in flight, or nothing when `stop` came first.
asio::awaitable<std::optional<std::string>> take_ahead(OpenFile& open) {
  if (!open.stop) co_return co_await open.ahead->result();
  if (open.stop->is_cancelled()) co_return std::nullopt;
  auto read = open.ahead->result();
  auto stopped = open.stop->cancelled();
  auto race = co_await runtime::race(std::move(read), std::move(stopped));
  if (open.stop->is_cancelled()) co_return std::nullopt;
  if (race.errors[0]) std::rethrow_exception(race.errors[0]);
  co_return std::move(std::get<0>(race.values));
}

asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<OpenFile> open) {
  if (!open->ahead) open->ahead = read_ahead(open);
  std::optional<std::string> piece = co_await take_ahead(*open);
  open->ahead.reset();
  if (!piece || piece->empty()) co_return std::nullopt;
  open->ahead = read_ahead(open);
  co_return piece;
}

}  // namespace

BodyPieces file_pieces(files::File file, std::optional<runtime::CancellationToken> stop) {
  auto open = std::make_shared<OpenFile>();
  open->file = std::move(file);
  open->stop = std::move(stop);
  return [open] { return next_piece(open); };
}

}  // namespace http
