// One serve of a listener's places at its worst: every place held, each waited
// on past its grace (the clock is injected), and a line from each of as many
// addresses, so that every newcomer takes a place. BM_ServeEmpty is the same
// serve with nobody in line: what a serve costs when it has nothing to do.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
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

// Silent, open sockets: one end of a socketpair each, the other end kept.
class Sockets {
 public:
  explicit Sockets(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::array<int, 2> pair{-1, -1};
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data());
      pairs_.push_back(pair);
    }
  }
  ~Sockets() {
    for (const auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
  }
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  int operator[](std::size_t i) const { return pairs_.at(i)[0]; }

 private:
  std::vector<std::array<int, 2>> pairs_;
};

// Connection `n`, from an address of its own. The lines poll a waiting
// connection's socket, so each has a real one.
Places::Id arrive(Places& places, std::size_t n) {
  static const Sockets sockets(kPlaces + kLines);
  return places.arrive("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256),
                       sockets[n]);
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
