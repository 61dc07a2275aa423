#include "agent/mobile/session.hpp"

#include <memory>
#include <utility>

#include "agent/state/state.hpp"

namespace mobile {

boost::asio::awaitable<void> Session::end() {
  cancel.cancel();
  // The upload in progress sees the cancellation, deletes its draft and lets go.
  auto upload = co_await upload_lock.lock();
}

boost::asio::awaitable<void> shutdown(state::State& state) {
  auto slot = co_await state.mobile.lock();
  std::shared_ptr<Session> session = std::move(*slot);
  *slot = nullptr;
  if (!session) co_return;
  co_await session->end();
  co_await session->closed.cancelled();
}

}  // namespace mobile
