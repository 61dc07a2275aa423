// The transfer list, the user's actions on a transfer and the download of a
// received file.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "agent/api/api_handlers.hpp"
#include "agent/files/async.hpp"
#include "agent/files/durable.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/file_body.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "store/async.hpp"
#include "store/history.hpp"

namespace api {

asio::awaitable<http::Response> transfers(StatePtr state, http::Request& request) {
  store::ListAsker asker = list_asker(*state, request);
  auto opening = store::transfers_list(state->store, std::move(asker));
  co_return co_await list_answer(std::move(opening));
}

asio::awaitable<http::Response> transfer_action(StatePtr state, http::Request& request) {
  std::string id = request.param("id");
  std::string action = request.param("action");
  co_await state->transfer_action(std::move(id), std::move(action));
  co_return http::ok();
}

// No gate: a completed file is never written again by the agent.
asio::awaitable<http::Response> download(StatePtr state, http::Request& request) {
  const std::string id = request.param("id");
  const protocol::Transfer transfer = co_await store::AsyncStore(state->store).transfer(id);
  if (transfer.direction != protocol::Direction::incoming ||
      transfer.status != protocol::TransferStatus::completed)
    throw tavorin::Error("file is not complete");
  const auto path = co_await files::async::download_path(state->settings, transfer);
  // A file received by an earlier release may still carry the name it gave.
  const auto earlier =
      path.parent_path() / protocol::earlier_published_name(transfer.id, transfer.name);
  // Non-blocking open: a FIFO put at the name cannot hold a pool thread.
  files::File file = co_await runtime::run_blocking(runtime::blocking_pool(), [&] {
    try {
      return files::open_read(path);
    } catch (const tavorin::Error& e) {
      if (earlier == path || e.code() != std::errc::no_such_file_or_directory) throw;
    }
    return files::open_read(earlier);
  });
  co_return http::attachment(transfer.name, transfer.size, http::file_pieces(std::move(file)));
}

}  // namespace api
