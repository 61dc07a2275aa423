#pragma once
// Bounding an awaitable by a time limit without losing what it produced.
//
// Asio's `a || b` throws away the result of the operation that loses the race. For
// a receive that completes in the same instant as its timer that would drop a frame
// or a decision on the floor, so these helpers always let the operation finish and
// prefer its value: when the timer fires, the operation is cancelled and awaited,
// and a value it still delivers is returned instead of the time-out.
//
// The operation runs on the caller's strand, or on a strand made from the caller's
// executor when it is not one, so cancellation never races with the operation itself
// on a multi-threaded io_context. This is `race` (race.hpp) of the operation against
// a timer, specialised: it runs on every peer write, and a timer wait costs less than
// a second task.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocol/error.hpp"
#include "runtime/race.hpp"

namespace runtime {

namespace asio = boost::asio;

using Duration = std::chrono::steady_clock::duration;

// What `with_timeout` gives back: the value, or nothing when the limit passed first.
// For an operation without a value it is a flag: true when the operation finished.
template <typename T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <typename T>
struct TimerRace {
  explicit TimerRace(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel_op;
  Finished<T> value;
  std::exception_ptr error;
  bool op_done = false;
  bool expired = false;
};

// The value travels through the shared state rather than the completion handler, so
// co_spawn needs no default-constructible result.
template <typename T>
asio::awaitable<void> finish_timed(std::shared_ptr<TimerRace<T>> race, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    race->value.emplace();
  } else {
    race->value.emplace(co_await std::move(op));
  }
  co_return;
}

// Runs on the strand, together with `op` and the timer, so the cancellation signals
// never race with the code they cancel. The timer doubles as the wake-up for the
// operation's completion. Whatever happens, `op` is awaited to its end and every
// outcome is left in `race`: nothing it produced is dropped.
// Its caller must have turned off throw_if_cancelled: after a cancellation of the
// caller it still waits for `op`.
template <typename T>
asio::awaitable<void> race_timer(std::shared_ptr<TimerRace<T>> race, Duration limit,
                                 asio::awaitable<T> op) {
  auto strand = co_await asio::this_coro::executor;
  race->timer.expires_after(limit);
  asio::co_spawn(strand, finish_timed(race, std::move(op)),
                 asio::bind_cancellation_slot(race->cancel_op.slot(), [race](std::exception_ptr e) {
                   race->error = e;
                   race->op_done = true;
                   race->timer.cancel();
                 }));
  auto [ec] = co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (race->op_done) co_return;
  // The limit passed (or the caller was cancelled): stop the operation, then wait for
  // its completion, which cancels the timer again.
  race->expired = !ec;
  race->cancel_op.emit(asio::cancellation_type::terminal);
  while (!race->op_done) {
    race->timer.expires_at(asio::steady_timer::time_point::max());
    co_await race->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The race as a task of its own on a fresh strand.
template <typename T>
asio::awaitable<void> timer_race_on_strand(std::shared_ptr<TimerRace<T>> race, Duration limit,
                                           asio::awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await race_timer(std::move(race), limit, std::move(op));
}

}  // namespace detail

// Awaits `op`, giving up after `limit`. Returns the operation's value (or true for a
// void operation) when it finished, even if it finished only while being cancelled;
// returns nothing (false) when the limit passed first. Exceptions of the operation
// propagate unless the limit had already passed (then the failure is usually the
// cancellation itself). Cancelling the caller cancels the operation and throws.
template <typename T>
asio::awaitable<TimeoutResult<T>> with_timeout(Duration limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::TimerRace<T>> race;
  if (detail::is_strand(ex)) {
    // Already serialised (a connection's strand): race right here.
    race = std::make_shared<detail::TimerRace<T>>(ex);
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await detail::race_timer<T>(race, limit, std::move(op));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  } else {
    auto strand = asio::make_strand(ex);
    race = std::make_shared<detail::TimerRace<T>>(strand);
    co_await asio::co_spawn(strand, detail::timer_race_on_strand<T>(race, limit, std::move(op)),
                            asio::use_awaitable);
  }
  if (race->error && !race->value && !race->expired) std::rethrow_exception(race->error);
  if constexpr (std::is_void_v<T>) {
    co_return race->value.has_value();
  } else {
    co_return std::move(race->value);
  }
}

// As above, but a time-out throws `tavorin::Error(timeout_message)`, e.g.
// "handshake timed out".
template <typename T>
asio::awaitable<T> with_timeout(Duration limit, asio::awaitable<T> op,
                                std::string timeout_message) {
  auto result = co_await with_timeout(limit, std::move(op));
  if (!result) throw tavorin::Error(std::move(timeout_message));
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace runtime
