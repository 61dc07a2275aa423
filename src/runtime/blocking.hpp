#pragma once
// Running blocking work (file I/O, syncs, hashing, update work) on the pool of
// blocking threads from a coroutine, so the io_context threads never block.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/error.hpp"
#include "runtime/pool.hpp"

namespace runtime {

namespace detail {

template <typename R>
struct BlockingResult {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  // The project's error, copied on the pool thread: the caller throws its own
  // copy, so no exception object is shared between the threads (its reference
  // count lives where ThreadSanitizer cannot see it).
  std::optional<tavorin::Error> error;
};

// The ticket lives in this frame: the pool's shutdown waits for the work, and an
// awaitable that never reaches the pool gives its ticket back when it is destroyed.
template <typename F, typename R>
boost::asio::awaitable<void> invoke_into(std::shared_ptr<BlockingResult<R>> out, F fn,
                                         BlockingPool::Ticket) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      out->value.emplace(true);
    } else {
      out->value.emplace(fn());
    }
  } catch (const tavorin::Error& e) {
    out->error.emplace(e);
  }
  co_return;
}

}  // namespace detail

// Calls `fn()` on a thread of `pool` and resumes the caller on its own executor with
// the result; an exception thrown by `fn` is rethrown in the caller. The work itself
// cannot be interrupted: cancelling the caller still waits for it to finish. A pool
// that does not run (never started, or shut down) refuses the work: the caller gets
// tavorin::Error("blocking pool is not running") and `fn` is not called.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  auto result = std::make_shared<detail::BlockingResult<R>>();
  BlockingPool::Ticket ticket = pool.admit();
  const auto where = ticket.executor();
  // The caller's cancellation is not passed on: the work cannot stop anyway, and a
  // cancelled pool task would throw out of the pool thread instead of completing.
  co_await boost::asio::co_spawn(
      where, detail::invoke_into<F, R>(result, std::move(fn), std::move(ticket)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  if (result->error) throw tavorin::Error(*result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace runtime
