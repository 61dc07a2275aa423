// The desktop upload: one file of a multipart form streamed into a snapshot in
// the spool, hashed as it is written, under a reservation that grows in 1 MiB
// steps, then stored as a new outgoing transfer.
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/api/api_handlers.hpp"
#include "agent/api/requests.hpp"
#include "agent/files/digest.hpp"
#include "agent/files/durable.hpp"
#include "agent/files/primitives.hpp"
#include "agent/files/upload_guard.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/multipart.hpp"
#include "agent/http/pool_job.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/spawn.hpp"
#include "store/async.hpp"

namespace api {

namespace {

constexpr std::uint64_t kReservationStep = 1'048'576;
// Pieces of up to this many bytes while the browser keeps the connection full:
// each piece costs one reservation and one trip to the pool, and a few of them
// in memory at once stay well within the agent's budget.
constexpr std::size_t kPieceLimit = 4 * 1'048'576;

// The reservation to ask for once `total` bytes have arrived: a whole number of
// steps, never beyond the limit.
std::uint64_t reservation_ceiling(std::uint64_t total, std::uint64_t limit) {
  const std::uint64_t steps = total / kReservationStep + (total % kReservationStep != 0);
  return std::min(steps * kReservationStep, limit);
}

// The snapshot being written, and the running digest of what it holds.
struct Snapshot {
  files::File file;
  files::Sha256 digest;
};

std::span<const std::uint8_t> bytes_of(const std::string& piece) {
  return std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
}

// One piece on its way into the snapshot: one pool job writes it while another
// hashes it. The jobs share the piece and the snapshot, so they may outlive a
// handler that has already failed; each lets go of the piece before it reports.
class Flight {
 public:
  Flight(const std::shared_ptr<Snapshot>& snapshot, std::string piece, std::uint64_t offset)
      : piece_(std::make_shared<std::string>(std::move(piece))),
        write_(http::PoolJob<bool>::start([snapshot, piece = piece_, offset]() mutable {
          const auto held = std::move(piece);
          files::write_at(snapshot->file, offset, bytes_of(*held));
          // Dirty pages left to the kernel pile up until the final sync, and
          // the writes slow down under them.
          files::start_writeback(snapshot->file, offset, held->size());
          return true;
        })),
        hash_(http::PoolJob<bool>::start([snapshot, piece = piece_]() mutable {
          const auto held = std::move(piece);
          snapshot->digest.update(bytes_of(*held));
          return true;
        })) {}

  // Once both jobs are done (a write fault first), the piece comes back for
  // the reader to gather a later one in.
  asio::awaitable<std::string> land() {
    co_await write_.result();
    co_await hash_.result();
    co_return std::move(*piece_);
  }

 private:
  std::shared_ptr<std::string> piece_;
  http::PoolJob<bool> write_;
  http::PoolJob<bool> hash_;
};

// Lambdas handed to an awaited call capture by reference: GCC destroys a
// by-value capture of such a temporary twice.
asio::awaitable<void> seal(Snapshot& snapshot, const std::filesystem::path& spool) {
  co_await runtime::run_blocking(runtime::blocking_pool(), [&] {
    files::sync(snapshot.file);
    snapshot.file = files::File();
    files::sync_dir(spool);
  });
}

// The field's data into the snapshot, piece by piece as the reader yields it;
// each piece is written and hashed, side by side, while the next one arrives
// and is reserved.
// Returns the byte count once everything is written.
asio::awaitable<std::uint64_t> stream_field(http::MultipartReader& reader,
                                            std::shared_ptr<Snapshot> snapshot,
                                            const store::AsyncStore& db, const std::string& id,
                                            std::uint64_t limit) {
  std::uint64_t total = 0;
  std::uint64_t reserved = 0;
  std::optional<Flight> writing;
  std::optional<std::string> piece = co_await reader.next_piece();
  while (piece) {
    std::exception_ptr refused;
    try {
      if (piece->size() > std::numeric_limits<std::uint64_t>::max() - total)
        throw tavorin::Error("upload length overflow");
      total += piece->size();
      if (total > limit) throw tavorin::Error("file exceeds configured limit");
      // When the quota grants only `total`, the next piece asks again.
      if (reserved < total)
        reserved = co_await db.reserve_upload_up_to(id, total, reservation_ceiling(total, limit));
    } catch (...) {
      refused = std::current_exception();
    }
    // The earlier piece's write fault answers first, as when it was awaited
    // before this piece was counted; no byte of this piece is written before
    // its reservation is granted.
    if (writing) reader.recycle(co_await writing->land());
    if (refused) std::rethrow_exception(refused);
    const std::uint64_t offset = total - piece->size();
    writing.emplace(snapshot, std::move(*piece), offset);
    piece = co_await reader.next_piece();
  }
  if (writing) co_await writing->land();
  co_return total;
}

// The gate covers the commit only, not the stream: the peer's engine and its
// other handlers are not held up by a long upload.
asio::awaitable<void> commit(state::State& state, const protocol::Transfer& transfer,
                             files::UploadGuard& guard) {
  const store::AsyncStore db(state.store);
  auto gate = co_await state.gate(transfer.peer_id)->lock();
  co_await db.trusted(transfer.peer_id);
  co_await db.finish_upload(transfer);
  guard.set_done();
  state.outbox.notify_all();
  state.events.send();
}

}  // namespace

// GCC 12 inlines Asio's frame allocation into this coroutine and then takes the
// frame's own operator delete for a mismatch: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> upload(StatePtr state, http::Request& request) {
  // Refused before any step reads the body or takes the slot.
  const PeerQuery query = http::query<PeerQuery>(request);
  const auto content_type = request.header("content-type");
  const auto boundary = content_type ? http::form_boundary(*content_type) : std::nullopt;
  if (!boundary) throw http::Rejection(400);

  auto permit = state->upload_slot.try_acquire();
  if (!permit) throw tavorin::Error("another upload is in progress");
  const store::AsyncStore db(state->store);
  co_await db.trusted(query.peer_id);
  const protocol::Settings settings = co_await state->settings.get();
  const std::uint64_t limit = settings.max_file_size;

  const std::string id = protocol::new_uuid();
  const auto spool = files::spool_folder(state->data_dir);
  const auto path = spool / (id + ".send");
  // From here on, any way out but the commit leaves the clean-up to the guard.
  files::UploadGuard guard(runtime::inner_executor(co_await asio::this_coro::executor), path,
                           state->store, id);
  state->made_room("transfers", co_await db.reserve_upload(id, 0));
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->file = co_await runtime::run_blocking(runtime::blocking_pool(),
                                                  [&] { return files::create_new(path, 0666); });

  http::MultipartReader reader(*boundary, request, kPieceLimit);
  const std::optional<http::MultipartField> field = co_await reader.next_field();
  if (!field) throw tavorin::Error("file field is required");
  if (field->name != "file") throw tavorin::Error("multipart field must be named file");
  const std::string name = protocol::safe_name(field->filename.value_or("download"));

  const std::uint64_t total = co_await stream_field(reader, snapshot, db, id, limit);
  const std::optional<http::MultipartField> second = co_await reader.next_field();
  if (second) throw tavorin::Error("upload one file at a time");

  co_await seal(*snapshot, spool);
  state->made_room("transfers", co_await db.reserve_upload(id, total));
  const protocol::Transfer transfer{id,
                                    query.peer_id,
                                    protocol::Direction::outgoing,
                                    name,
                                    total,
                                    snapshot->digest.finish(),
                                    0,
                                    protocol::TransferStatus::awaiting_accept,
                                    std::nullopt,
                                    std::nullopt,
                                    protocol::now_ms()};
  co_await commit(*state, transfer, guard);
  co_return http::json_response(200, protocol::to_json(transfer));
}
#pragma GCC diagnostic pop

}  // namespace api
