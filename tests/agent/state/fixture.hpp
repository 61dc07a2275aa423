#pragma once
// A shared state over a fresh store in a temporary folder, built without the
// agent's start-up, and a multi-threaded runtime to run its coroutines on.
#include <filesystem>
#include <memory>
#include <string>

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

struct Fixture {
  // `timing`: the peer network's waits, shortened by the tests that need it.
  explicit Fixture(state::Timing timing = {})
      : state(state::State::create({
            .store = store::Store::open(dir.path() / "tavorin.sqlite3"),
            .device = {kOwnId, "macos 00000000", "macos"},
            .private_key = std::vector<std::uint8_t>(32, 7),
            .token = std::string(64, 'f'),
            .data_dir = dir.path(),
            .settings = {(dir.path() / "downloads").string(), 1024},
            .http_port = 38761,
            .tcp_port = 38762,
            .registry = nullptr,
            .timing = timing,
        })) {}

  TempDir dir{"tavorin-state"};
  std::shared_ptr<state::State> state;
  Runtime runtime;

  // The store's worker thread may still be inside its post to the io_context after
  // the task it resumed has finished: stop the runtime's threads, then join the
  // worker (the last store handle), and only then let the io_context go.
  ~Fixture() {
    runtime.shutdown();
    state.reset();
  }

  std::filesystem::path downloads() const { return dir.path() / "downloads"; }
};

}  // namespace state_test
