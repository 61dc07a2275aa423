#pragma once
// Racing operations against each other without losing what the losers produced.
//
// Asio's `a || b` keeps only the winner's result. Here the first operation to finish
// (with a value or an exception) cancels the others, every operation is awaited to
// its end, and every value is reported: a frame that a receive delivered in the same
// instant as a tick is still there for the caller.
//
// The operations run on the caller's strand, or on a strand made from the caller's
// executor when it is not one, so cancellation never races with the code it cancels
// on a multi-threaded io_context.
//
// Notes for every racing coroutine in the tree:
// - Waits that take something when they are chosen (channel send and receive,
//   broadcast receive, watch waits) take nothing when their cancellation arrives,
//   even in the same instant as the wake-up that chose them; they are therefore
//   safe under `||` too. Under `||`, the result of any other operation that loses is
//   dropped: use `race` or `with_timeout` for those.
// - Broadcast and watch receivers are read across their waits: never move or destroy
//   one while a wait on it is pending (the waits of channel ends, locks and signals
//   hold the shared state instead, not the object).
// - g++ 12 miscompiles two shapes of co_await, destroying an object twice:
//   an awaitable chosen by a conditional operator inside the co_await expression
//   (`co_await f(c ? a() : b())`, `co_await (c ? a() : b())`), and an aggregate or
//   lambda temporary with an owning member created inside it
//   (`co_await run_blocking(pool, [s] { ... })`, `co_await g(Item{name})`).
//   Bind the awaitable, the lambda or the aggregate to a named local first.
#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace runtime {

namespace asio = boost::asio;

// The value of a finished operation; std::monostate stands for a void operation.
template <typename T>
using Finished = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <typename... T>
struct RaceResult {
  // The operation that finished first (with a value or an exception).
  std::size_t first = 0;
  // Every value produced: the winner's, and a loser's that completed anyway.
  std::tuple<Finished<T>...> values;
  // How the others ended; a cancelled loser usually holds operation_aborted.
  std::array<std::exception_ptr, sizeof...(T)> errors{};
};

namespace detail {

template <typename... T>
struct RaceState {
  static constexpr std::size_t size = sizeof...(T);
  explicit RaceState(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // the racing task parks here; finishing operations cancel it
  std::array<asio::cancellation_signal, size> cancel;
  std::array<bool, size> done{};
  std::size_t finished = 0;
  RaceResult<T...> result;
};

template <std::size_t I, typename State, typename T>
asio::awaitable<void> finish_into(std::shared_ptr<State> state, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    std::get<I>(state->result.values).emplace();
  } else {
    std::get<I>(state->result.values).emplace(co_await std::move(op));
  }
  co_return;
}

template <std::size_t I, typename State>
void on_finished(State& state, std::exception_ptr e) {
  state.result.errors[I] = e;
  if (state.finished++ == 0) state.result.first = I;
  state.done[I] = true;
  state.wake.cancel();
}

// Runs on the strand; the caller must have turned off throw_if_cancelled, so that
// after its own cancellation it still waits for every operation.
template <typename... T, std::size_t... I>
asio::awaitable<void> race_here(std::shared_ptr<RaceState<T...>> state, std::index_sequence<I...>,
                                asio::awaitable<T>... ops) {
  auto strand = co_await asio::this_coro::executor;
  (asio::co_spawn(
       strand, finish_into<I>(state, std::move(ops)),
       asio::bind_cancellation_slot(state->cancel[I].slot(),
                                    [state](std::exception_ptr e) { on_finished<I>(*state, e); })),
   ...);
  // Woken by the first to finish, or by the caller's cancellation.
  co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  for (std::size_t i = 0; i < sizeof...(T); ++i)
    if (!state->done[i]) state->cancel[i].emit(asio::cancellation_type::terminal);
  while (state->finished < sizeof...(T)) {
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

template <typename... T>
asio::awaitable<void> race_on_strand(std::shared_ptr<RaceState<T...>> state,
                                     asio::awaitable<T>... ops) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await race_here(std::move(state), std::index_sequence_for<T...>{}, std::move(ops)...);
}

inline bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
}

}  // namespace detail

// Runs `ops` concurrently until the first finishes, cancels the rest and waits for
// them. Nothing is thrown for the operations' failures: they are in `errors`. When the
// caller itself is cancelled, the operations are cancelled too and operation_aborted
// is thrown, unless one of them produced a value anyway (then it is returned).
template <typename... T>
asio::awaitable<RaceResult<T...>> race(asio::awaitable<T>... ops) {
  static_assert(sizeof...(T) > 0);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::RaceState<T...>> state;
  if (detail::is_strand(ex)) {
    // Already serialised (a connection's strand): race right here.
    state = std::make_shared<detail::RaceState<T...>>(ex);
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await detail::race_here(state, std::index_sequence_for<T...>{}, std::move(ops)...);
    co_await asio::this_coro::throw_if_cancelled(throwing);
  } else {
    auto strand = asio::make_strand(ex);
    state = std::make_shared<detail::RaceState<T...>>(strand);
    co_await asio::co_spawn(strand, detail::race_on_strand<T...>(state, std::move(ops)...),
                            asio::use_awaitable);
  }
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  const auto cancelled = caller.cancelled();
  const bool any_value =
      std::apply([](const auto&... v) { return (v.has_value() || ...); }, state->result.values);
  if (cancelled != asio::cancellation_type::none && !any_value)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(state->result);
}

}  // namespace runtime
