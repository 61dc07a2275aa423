#pragma once
// Running blocking work (file I/O, syncs, hashing, update work) on the pool of
// blocking threads from a coroutine, so the io_context threads never block.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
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
  // Anything else the work threw, rethrown as it is.
  std::exception_ptr other;
};

// Posts the work to the pool and hands the caller's resumption back to the caller's
// executor. The ticket is shared by the posting and the posted work, so the pool's
// shutdown waits for both: the work can finish on a pool thread while the caller's
// thread is still inside the post, and the pool must not be destroyed under it.
template <typename F, typename R>
struct OfferToPool {
  std::shared_ptr<BlockingPool::Ticket> ticket;
  std::shared_ptr<BlockingResult<R>> out;
  F fn;

  template <typename Handler>
  void operator()(Handler handler) {
    // Once posted, the caller may resume on another thread and destroy this object:
    // everything is taken out of it first, and only locals are touched after the post.
    std::shared_ptr<BlockingPool::Ticket> held = std::move(ticket);
    const auto where = held->executor();
    boost::asio::post(where, [held, out = std::move(out), fn = std::move(fn),
                              handler = std::move(handler)]() mutable {
      BlockingPool::name_thread();
      try {
        const RunningOn running(held->pool());
        if constexpr (std::is_void_v<R>) {
          fn();
          out->value.emplace(true);
        } else {
          out->value.emplace(fn());
        }
      } catch (const tavorin::Error& e) {
        out->error.emplace(e);
      } catch (...) {
        out->other = std::current_exception();
      }
      const auto caller = boost::asio::get_associated_executor(handler);
      boost::asio::post(caller, std::move(handler));
    });
  }
};

}  // namespace detail

// Calls `fn()` on a thread of `pool` and resumes the caller on its own executor with
// the result; an exception thrown by `fn` is rethrown in the caller. The work itself
// cannot be interrupted: cancelling the caller still waits for it to finish (long
// work ends early by itself once the pool's stop was requested: stop_requested()).
// A pool that does not run (never started, or shut down) refuses the work: the caller
// gets tavorin::Error("blocking pool is not running") and `fn` is not called.
template <typename F, typename R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  auto result = std::make_shared<detail::BlockingResult<R>>();
  auto ticket = std::make_shared<BlockingPool::Ticket>(pool.admit());
  detail::OfferToPool<F, R> offer{std::move(ticket), result, std::move(fn)};
  // The caller's cancellation is not passed on: the work cannot stop anyway.
  auto token = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                   boost::asio::use_awaitable);
  auto done = boost::asio::async_initiate<decltype(token), void()>(std::move(offer), token);
  co_await std::move(done);
  if (result->error) throw tavorin::Error(*result->error);
  if (result->other) std::rethrow_exception(result->other);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result->value);
}

}  // namespace runtime
