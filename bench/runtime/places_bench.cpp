// One serve of a listener's places at its worst: every place held, each waited
// on past its grace (the clock is injected), and a line from each of as many
// addresses, so that every newcomer takes a place. BM_ServeBlocked is the serve
// each arrival of a flood asks for while every place is within its grace: the
// lines wait, nobody can be admitted. BM_ServeEmpty is the same serve with
// nobody in line: what a serve costs when it has nothing to do.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/places.hpp"

namespace {

using namespace std::chrono_literals;
using runtime::Places;
using Clock = Places::Clock;

constexpr std::size_t kPlaces = 256;
constexpr std::size_t kLines = 256;

// Connection `n`, from an address of its own.
Places::Id arrive(Places& places, std::size_t n) {
  return places.arrive("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256));
}

Places::Rules rules() {
  Places::Rules r;
  r.capacity = kPlaces;
  r.lines_total = kLines;
  r.grace = 1s;
  return r;
}

// Every place held from an address of its own and waited on since `now`,
// which then moves past every grace.
void hold_every_place(benchmark::State& state, Places& places, Clock::time_point& now) {
  for (std::size_t n = 0; n < kPlaces; ++n) arrive(places, n);
  const auto moves = places.serve();
  if (moves.admitted.size() != kPlaces) state.SkipWithError("not every place was taken");
  for (const auto id : moves.admitted) places.waits(id, now);
  now += 2s;
}

void BM_ServeEmpty(benchmark::State& state) {
  Clock::time_point now = Clock::now();
  Places places(rules(), [&] { return now; });
  hold_every_place(state, places, now);
  for (auto _ : state) benchmark::DoNotOptimize(places.serve());
}
BENCHMARK(BM_ServeEmpty)->Unit(benchmark::kMicrosecond);

void BM_ServeBlocked(benchmark::State& state) {
  Clock::time_point now = Clock::now();
  Places places(rules(), [&] { return now; });
  for (std::size_t n = 0; n < kPlaces; ++n) arrive(places, n);
  if (places.serve().admitted.size() != kPlaces) state.SkipWithError("not every place was taken");
  for (std::size_t n = kPlaces; n < kPlaces + kLines; ++n) arrive(places, n);
  for (auto _ : state) benchmark::DoNotOptimize(places.serve());
  if (places.waiting() != kLines) state.SkipWithError("a line was served");
}
BENCHMARK(BM_ServeBlocked)->Unit(benchmark::kMicrosecond);

// A serve changes what it serves: each one is timed on places set anew.
void BM_ServeFull(benchmark::State& state) {
  std::size_t taken = 0;
  std::size_t admitted = 0;
  for (auto _ : state) {
    Clock::time_point now = Clock::now();
    Places places(rules(), [&] { return now; });
    hold_every_place(state, places, now);
    for (std::size_t n = kPlaces; n < kPlaces + kLines; ++n) arrive(places, n);
    const auto start = Clock::now();
    const auto moves = places.serve();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    taken = moves.taken.size();
    admitted = moves.admitted.size();
  }
  state.counters["taken"] = static_cast<double>(taken);
  state.counters["admitted"] = static_cast<double>(admitted);
}
BENCHMARK(BM_ServeFull)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
