#pragma once
// A shared state with a fast discovery tick, and the discovery loop running on
// it over the fake responder.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/discovery/discovery.hpp"
#include "agent/state/state.hpp"
#include "fake_responder.hpp"
#include "main/temp_dir.hpp"
#include "runtime/support.hpp"
#include "store/store.hpp"

namespace discovery_test {

using namespace std::chrono_literals;

inline const std::string kOwnId = "0123456789abcdef" + std::string(48, '0');

// A device id that differs for every `n`.
inline std::string device_id(unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(64, 'a');
  for (int i = 63; i >= 56; --i, n >>= 4) id[i] = kHex[n & 0xF];
  return id;
}

inline state::Timing fast_timing() {
  state::Timing timing;
  timing.discovery_tick = 20ms;
  timing.mdns_shutdown = 150ms;
  return timing;
}

struct Fixture {
  Fixture() { store_closed.watch(state->store.watch(), "the store"); }

  TempDir dir{"tavorin-discovery"};
  runtime::test::ExpectGone store_closed;
  std::shared_ptr<state::State> state = state::State::create({
      .store = store::Store::open(dir.path() / "tavorin.sqlite3"),
      .device = {kOwnId, "Own desk", "linux"},
      .private_key = std::vector<std::uint8_t>(32, 7),
      .token = std::string(64, 'f'),
      .data_dir = dir.path(),
      .settings = {(dir.path() / "downloads").string(), 1024},
      .http_port = 38761,
      .tcp_port = 40123,
      .registry = nullptr,
      .timing = fast_timing(),
  });
  runtime::test::Runtime runtime;

  // The store's worker may still be handing an outcome to the io_context; the
  // state, which holds strands of the io_context, goes before it.
  ~Fixture() {
    runtime.shutdown(state->store);
    state.reset();
  }
};

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace discovery_test
