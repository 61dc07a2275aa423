#pragma once
// A shared state over a fresh store in a temporary folder, built without the
// agent's start-up, and a multi-threaded runtime to run its coroutines on.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/state/state.hpp"
#include "main/temp_dir.hpp"
#include "runtime/support.hpp"
#include "store/store.hpp"

namespace state_test {

using runtime::test::Runtime;
using runtime::test::task;

inline std::string device_id(char c) {
  return std::string(64, c);
}

inline const std::string kOwnId = device_id('0');

// A state over a new store in `dir`, as start-up would build it for `device`.
inline std::shared_ptr<state::State> make_state(const TempDir& dir, protocol::Device device,
                                                std::vector<std::uint8_t> private_key,
                                                state::Timing timing = {}) {
  return state::State::create({
      .store = store::Store::open(dir.path() / "tavorin.sqlite3"),
      .device = std::move(device),
      .private_key = std::move(private_key),
      .token = std::string(64, 'f'),
      .data_dir = dir.path(),
      .settings = {(dir.path() / "downloads").string(), 1024},
      .http_port = 38761,
      .tcp_port = 38762,
      .registry = nullptr,
      .timing = timing,
  });
}

struct Fixture {
  // `timing`: the peer network's waits, shortened by the tests that need it.
  explicit Fixture(state::Timing timing = {})
      : state(make_state(dir, {kOwnId, "macos 00000000", "macos"}, std::vector<std::uint8_t>(32, 7),
                         timing)) {
    store_closed.watch(state->store.watch(), "the store");
  }

  TempDir dir{"tavorin-state"};
  runtime::test::ExpectGone store_closed;
  std::shared_ptr<state::State> state;
  Runtime runtime;

  // A store job may still be running when the test ends, and a task or the engine
  // may still hold a store handle: the runtime waits for the worker to hand its
  // outcome over before its io_context goes, whoever holds the last handle. The
  // state holds strands of the io_context, so it goes first.
  ~Fixture() {
    runtime.shutdown(state->store);
    state.reset();
  }

  std::filesystem::path downloads() const { return dir.path() / "downloads"; }
};

}  // namespace state_test
