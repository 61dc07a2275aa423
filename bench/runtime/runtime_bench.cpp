// Costs of the runtime primitives on the paths that run per record or per request:
// the time-out wrapper around every peer write, the gate, channel hand-over.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` as one coroutine on a single-threaded io_context, directly or on a
// strand (as a connection's operations run).
template <typename F>
void run(F body, bool on_strand = false) {
  asio::io_context io;
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if (on_strand)
    asio::co_spawn(asio::make_strand(io), body(), rethrow);
  else
    asio::co_spawn(io, body(), rethrow);
  io.run();
}

asio::awaitable<int> ready_value() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 1;
}

void BM_AwaitPlain(benchmark::State& state) {
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await ready_value());
  });
}
BENCHMARK(BM_AwaitPlain);

void BM_AwaitWithTimeout(benchmark::State& state) {
  run(
      [&]() -> asio::awaitable<void> {
        for (auto _ : state)
          benchmark::DoNotOptimize(co_await runtime::with_timeout(20s, ready_value()));
      },
      state.range(0) != 0);
}
BENCHMARK(BM_AwaitWithTimeout)->ArgName("strand")->Arg(0)->Arg(1);

void BM_GateUncontended(benchmark::State& state) {
  runtime::AsyncMutex gate;
  run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto guard = co_await gate.lock();
      benchmark::DoNotOptimize(guard);
    }
  });
}
BENCHMARK(BM_GateUncontended);

// Two tasks alternating on one gate: every lock is a hand-over to a parked waiter.
void BM_GateHandOver(benchmark::State& state) {
  runtime::AsyncMutex gate;
  asio::io_context io;
  bool stop = false;
  auto other = [&]() -> asio::awaitable<void> {
    while (!stop) {
      auto guard = co_await gate.lock();
      co_await asio::post(io, asio::use_awaitable);
    }
  };
  asio::co_spawn(io, other(), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto guard = co_await gate.lock();
          co_await asio::post(io, asio::use_awaitable);
        }
        stop = true;
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_GateHandOver);

// Items through a bounded channel of 32, producer and consumer on one thread.
void BM_ChannelItem(benchmark::State& state) {
  asio::io_context io;
  auto [tx, rx] = runtime::make_channel<int>(32);
  asio::co_spawn(
      io,
      [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (auto _ : state) co_await tx.send(1);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await rx.recv()) {
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_ChannelItem);

}  // namespace
