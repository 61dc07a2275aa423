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
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/error.hpp"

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

template <typename F, typename R>
boost::asio::awaitable<void> invoke_into(std::shared_ptr<BlockingResult<R>> out, F fn) {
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
// cannot be interrupted: cancelling the caller still waits for it to finish. The pool
// must be joined before the io_context of any caller is destroyed.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool& pool, F fn) {
  auto result = std::make_shared<detail::BlockingResult<R>>();
  // The caller's cancellation is not passed on: the work cannot stop anyway, and a
  // cancelled pool task would throw out of the pool thread instead of completing.
  co_await boost::asio::co_spawn(pool, detail::invoke_into<F, R>(result, std::move(fn)),
                                 boost::asio::bind_cancellation_slot(
                                     boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if (result->error) throw tavorin::Error(*result->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace runtime
