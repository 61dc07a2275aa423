#pragma once
// A state with a spool folder, paired and unpaired peers, stored transfers and
// their spool files, and a count of the change notices and outbox wake-ups an
// operation produced.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "files/support.hpp"
#include "fixture.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace state_test {

namespace fs = std::filesystem;
using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

inline const std::string kPeer = device_id('a');
inline const std::string kOtherPeer = device_id('b');

inline std::string transfer_id(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

inline Transfer make_transfer(int n, Direction direction, TransferStatus status,
                              uint64_t size = 100, const std::string& peer = kPeer) {
  Transfer t;
  t.id = transfer_id(n);
  t.peer_id = peer;
  t.direction = direction;
  t.name = "report.pdf";
  t.size = size;
  t.sha256 = std::string(64, 'c');
  t.status = status;
  t.created_at = 1'700'000'000'000 + n;
  return t;
}

using files::test::read_file;
using files::test::write_file;

// What one operation signalled.
struct Signals {
  int notices = 0;
  uint64_t wakes = 0;
};

struct TransferFixture : Fixture {
  explicit TransferFixture(state::Timing timing = {}) : Fixture(timing) {
    fs::create_directory(spool());
    fs::create_directory(downloads());
  }

  fs::path spool() const { return dir.path() / "spool"; }
  fs::path spool_file(const Transfer& t) const {
    return spool() / (t.id + (t.direction == Direction::incoming ? ".part" : ".send"));
  }

  void pair(const std::string& peer) {
    state->store.pin({peer, "Peer " + peer.substr(0, 8), "linux"}, std::string(64, 'e'));
  }

  // Stores the record as it stands (an upsert that also checks the limits).
  void put(const Transfer& t) { state->store.reserve(t); }
  Transfer stored(const Transfer& t) const { return state->store.transfer(t.id); }

  // Runs `op` and returns its error message, or nothing on success, together
  // with the notices and wake-ups it produced.
  template <typename Op>
  std::optional<std::string> run(Op op, Signals* signals = nullptr) {
    auto receiver = state->events.subscribe();
    const auto before = state->outbox.listen().generation;
    std::optional<std::string> error;
    try {
      runtime.run(task(std::move(op)));
    } catch (const tavorin::Error& e) {
      error = e.message();
    }
    if (signals) {
      signals->wakes = state->outbox.listen().generation - before;
      for (;;) {
        auto event = receiver.try_recv();
        if (event.kind != ::runtime::BroadcastEvent::Kind::notice) break;
        ++signals->notices;
      }
    }
    return error;
  }

  std::optional<std::string> act(const std::string& id, const std::string& action,
                                 Signals* signals = nullptr) {
    return run(
        [this, id, action]() -> boost::asio::awaitable<void> {
          co_await state->transfer_action(id, action);
        },
        signals);
  }

  std::optional<std::string> revoke(const std::string& peer, Signals* signals = nullptr) {
    return run([this, peer]() -> boost::asio::awaitable<void> { co_await state->revoke(peer); },
               signals);
  }
};

}  // namespace state_test
