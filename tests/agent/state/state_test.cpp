#include "agent/state/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent/log/logging.hpp"
#include "fixture.hpp"
#include "protocol/error.hpp"
#include "store/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace state_test;
using namespace std::chrono_literals;
using protocol::Peer;

// Registers a session of `id` under `token` and returns the session's ends.
struct SessionEnds {
  runtime::WatchReceiver<bool> close;
  runtime::WatchSender<bool> alive;
};

SessionEnds register_session(state::State& s, const std::string& id, std::string token) {
  auto [close_tx, close_rx] = runtime::make_watch(false);
  auto [alive_tx, alive_rx] = runtime::make_watch(false);
  s.active.with_lock([&](auto& map) {
    map.insert_or_assign(
        id, state::Active{std::move(token), std::move(close_tx), std::move(alive_rx), false});
  });
  return {std::move(close_rx), std::move(alive_tx)};
}

void observe(state::State& s, const std::string& id, std::string name, bool online,
             bool paired = false) {
  s.observations.with_lock([&](auto& map) {
    map.insert_or_assign(
        id, state::Observation{
                {id, std::move(name), "linux"}, {"192.168.1.20"}, 38762, online, paired, 1});
  });
}

// A store job that holds the connection for a while: its caller holds a store handle
// of its own until the outcome is handed over.
asio::awaitable<void> slow_job(store::Store store, std::promise<void>* started,
                               std::atomic<bool>* ran) {
  // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
  const auto job = [started, ran](store::Session&) {
    started->set_value();
    std::this_thread::sleep_for(200ms);
    *ran = true;
  };
  co_await store::run_async(std::move(store), job);
}

// The test ends while a task on a strand waits for that job, so the fixture does not
// hold the last store handle: its end still waits for the job's outcome before the
// runtime and the strand go, and the store has closed once it is over.
TEST(StateFixture, EndsOnlyOnceAStoreJobStillRunningHasHandedItsOutcomeOver) {
  std::atomic<bool> ran{false};
  {
    Fixture f;
    std::promise<void> started;
    asio::co_spawn(asio::make_strand(f.runtime.executor()),
                   slow_job(f.state->store, &started, &ran), asio::detached);
    started.get_future().wait();
  }
  EXPECT_TRUE(ran.load());
}

TEST(State, StartsEmptyWithFullSemaphoresAndLoopbackOrigin) {
  Fixture f;
  auto& s = *f.state;
  EXPECT_EQ(s.host, "127.0.0.1:38761");
  EXPECT_EQ(s.origin, "http://127.0.0.1:38761");
  EXPECT_EQ(s.tcp_port, 38762);
  EXPECT_TRUE(s.pairing_from.with_read([](const auto& set) { return set.empty(); }));
  EXPECT_EQ(s.handshakes.available(), 16u);
  EXPECT_EQ(s.session_slots.available(), 64u);
  EXPECT_EQ(s.upload_slot.available(), 1u);
  EXPECT_EQ(s.events.receiver_count(), 0u);
  EXPECT_FALSE(s.events.send());  // nobody listens; not an error
  EXPECT_TRUE(s.observations.snapshot().empty());
  EXPECT_TRUE(s.revoked.snapshot().empty());
  EXPECT_EQ(*s.mobile.try_lock().value(), nullptr);
  EXPECT_EQ(f.runtime.run(task(
                [&]() -> asio::awaitable<std::string> { co_return (co_await s.device.get()).id; })),
            kOwnId);
}

TEST(State, PairAttemptListsAsPairingAndCarriesTheDecision) {
  Fixture f;
  auto [decision, pairing_end] = runtime::make_channel<bool>(2);
  const protocol::Pairing listed{"attempt", device_id('a'), "Peer", "0123456789", true, false, 7};
  f.state->pairings.with_lock([&](auto& map) {
    map.insert_or_assign("attempt", state::PairAttempt{listed, std::move(decision)});
  });
  auto copied = f.state->pairings.with_read([](const auto& map) {
    std::vector<protocol::Pairing> list;
    for (const auto& [id, attempt] : map) list.push_back(attempt.pairing());
    return list;
  });
  EXPECT_THAT(copied, testing::ElementsAre(listed));
  // A revocation offers false without waiting; a full channel is passed over.
  f.state->pairings.with_lock([](auto& map) {
    auto& d = map.at("attempt").decision;
    EXPECT_EQ(d.try_send(false), runtime::TrySend::sent);
    EXPECT_EQ(d.try_send(false), runtime::TrySend::sent);
    EXPECT_EQ(d.try_send(false), runtime::TrySend::full);
  });
  EXPECT_EQ(pairing_end.try_recv(), std::optional<bool>(false));
}

TEST(StateGate, SameIdSameMutexOtherIdIndependent) {
  Fixture f;
  auto& s = *f.state;
  const auto a = device_id('a');
  const auto b = device_id('b');
  auto gate_a = s.gate(a);
  EXPECT_EQ(s.gate(a), gate_a);
  EXPECT_NE(s.gate(b), gate_a);

  auto held = gate_a->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(s.gate(a)->try_lock()) << "the same device must wait";
  EXPECT_TRUE(s.gate(b)->try_lock()) << "another device must not wait";

  // A waiter on the held gate resumes once it is released, and not before.
  std::atomic<bool> entered = false;
  auto waiter = asio::co_spawn(
      f.runtime.io(),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await s.gate(a)->lock();
        entered = true;
      },
      asio::use_future);
  while (gate_a->waiter_count() == 0) std::this_thread::yield();
  EXPECT_FALSE(entered);
  held->unlock();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(entered);
  // Entries stay, so a later caller still meets the same mutex.
  EXPECT_EQ(s.gate(a), gate_a);
}

// Gates of strangers do not pile up: one that nobody holds, locks or waits for
// goes, while gates in use stay the same mutex.
TEST(StateGate, UnusedGatesGoAndGatesInUseStay) {
  Fixture f;
  auto& s = *f.state;
  const auto held = device_id('a');
  const auto referenced = device_id('b');
  auto locked = s.gate(held)->try_lock();
  ASSERT_TRUE(locked);
  const auto kept = s.gate(referenced);
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = "stranger-" + std::to_string(i);
    s.gate(id);
  }
  EXPECT_LE(s.gates.snapshot().size(), 128u);
  EXPECT_FALSE(s.gate(held)->try_lock()) << "the locked gate was replaced";
  EXPECT_EQ(s.gate(referenced), kept);
}

TEST(StateGate, ConcurrentCallersShareOneMutexAndExcludeEachOther) {
  Fixture f;
  auto& s = *f.state;
  const auto id = device_id('c');
  constexpr int kTasks = 32;
  int counter = 0;  // unguarded but for the gate: a race shows under TSan
  std::set<runtime::AsyncMutex*> seen;
  std::mutex seen_mutex;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(
        f.runtime.io(),
        [&]() -> asio::awaitable<void> {
          auto gate = s.gate(id);
          {
            std::lock_guard lock(seen_mutex);
            seen.insert(gate.get());
          }
          auto guard = co_await gate->lock();
          int before = counter;
          co_await runtime::test::sleep_for(100us);
          counter = before + 1;
        },
        asio::use_future));
  }
  for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(StateAuthorized, ChecksInOrder) {
  const auto id = device_id('a');
  const std::string token(64, '1');
  struct Row {
    const char* name;
    bool revoked_this_run;
    enum { none, trusted, revoked } record;
    enum { absent, same, other, closing } session;
    const char* error;  // null: authorized
  };
  const std::vector<Row> table = {
      {"revoked this run wins over everything", true, Row::trusted, Row::same,
       "device was revoked"},
      {"revoked this run without a record", true, Row::none, Row::absent, "device was revoked"},
      {"no trust record", false, Row::none, Row::same, "device is not paired"},
      {"no trust record, no session", false, Row::none, Row::absent, "device is not paired"},
      {"revoked record with a live session", false, Row::revoked, Row::same, "device is revoked"},
      {"no registered session", false, Row::trusted, Row::absent, "stale connection"},
      {"replaced by a newer session", false, Row::trusted, Row::other, "stale connection"},
      {"told to close", false, Row::trusted, Row::closing, "stale connection"},
      {"the registered session", false, Row::trusted, Row::same, nullptr},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto& s = *f.state;
    const protocol::Device peer{id, "Peer", "linux"};
    if (row.record != Row::none) s.store.pin(peer, std::string(64, 'e'));
    if (row.record == Row::revoked) s.store.revoke(id);
    if (row.revoked_this_run) s.revoked.with_lock([&](auto& set) { set.insert(id); });
    std::optional<SessionEnds> ends;
    if (row.session != Row::absent)
      ends = register_session(s, id, row.session == Row::other ? std::string(64, '2') : token);
    if (row.session == Row::closing)
      s.active.with_lock([&](auto& map) { map.at(id).close.send(true); });

    auto check = [&] { return f.runtime.run(task([&]() { return s.authorized(id, token); })); };
    // The check with the transfer read after it, in one store job: the same
    // errors first, then the read's own.
    protocol::Transfer stored;
    stored.id = "00000000-0000-4000-8000-000000000001";
    stored.peer_id = id;
    stored.direction = protocol::Direction::outgoing;
    stored.name = "report.pdf";
    stored.size = 100;
    stored.sha256 = std::string(64, 'c');
    stored.status = protocol::TransferStatus::transferring;
    s.store.reserve(stored);
    const std::string missing = "00000000-0000-4000-8000-000000000002";
    auto check_read = [&](const std::string& transfer_id) {
      return f.runtime.run(task([&]() { return s.authorized_transfer(id, token, transfer_id); }));
    };
    auto error_of = [](auto call) -> std::string {
      try {
        call();
      } catch (const tavorin::Error& e) {
        return e.message();
      }
      return "";
    };
    if (row.error) {
      EXPECT_EQ(error_of(check), row.error);
      EXPECT_EQ(error_of([&] { check_read(stored.id); }), row.error);
      EXPECT_EQ(error_of([&] { check_read(missing); }), row.error);
    } else {
      auto trust = check();
      EXPECT_EQ(trust.device, peer);
      EXPECT_FALSE(trust.revoked);
      EXPECT_EQ(check_read(stored.id), stored);
      EXPECT_EQ(error_of([&] { check_read(missing); }), "transfer not found");
    }
    // The check changes nothing.
    EXPECT_EQ(s.active.with_read([](const auto& map) { return map.size(); }),
              row.session == Row::absent ? 0u : 1u);
  }
}

std::vector<Peer> peers(Fixture& f) {
  return f.runtime.run(task([&]() { return f.state->peers(); }));
}

TEST(StatePeers, EmptyWithoutObservationsOrTrust) {
  Fixture f;
  EXPECT_TRUE(peers(f).empty());
}

TEST(StatePeers, MergesObservationsTrustAndLiveSessions) {
  Fixture f;
  auto& s = *f.state;
  const auto observed = device_id('1');         // seen, not trusted, offline
  const auto observed_live = device_id('2');    // seen offline, live session
  const auto trusted_live = device_id('3');     // trusted, never seen, live session
  const auto trusted_offline = device_id('4');  // trusted, never seen
  const auto both = device_id('5');             // seen and trusted
  const auto revoked = device_id('6');          // trusted then revoked, live session

  observe(s, observed, "Observed", false, /*paired=*/true);
  observe(s, observed_live, "Observed live", false);
  observe(s, both, "Seen name", true, /*paired=*/false);
  s.store.pin({trusted_live, "Trusted live", "macos"}, std::string(64, 'e'));
  s.store.pin({trusted_offline, "Trusted offline", "windows"}, std::string(64, 'e'));
  s.store.pin({both, "Stored name", "linux"}, std::string(64, 'e'));
  s.store.pin({revoked, "Revoked", "linux"}, std::string(64, 'e'));
  s.store.revoke(revoked);
  auto live1 = register_session(s, observed_live, "t1");
  auto live2 = register_session(s, trusted_live, "t2");
  auto live3 = register_session(s, revoked, "t3");

  const std::vector<std::string> at_ip = {"192.168.1.20"};
  EXPECT_THAT(peers(f),
              testing::ElementsAre(
                  Peer{observed, "Observed", "linux", at_ip, 38762, false, true},
                  Peer{observed_live, "Observed live", "linux", at_ip, 38762, true, false},
                  Peer{revoked, "Revoked", "linux", {}, 0, true, false},
                  Peer{both, "Seen name", "linux", at_ip, 38762, true, true},
                  Peer{trusted_live, "Trusted live", "macos", {}, 0, true, true},
                  Peer{trusted_offline, "Trusted offline", "windows", {}, 0, false, true}));
}

TEST(StatePeers, SortsNamesAsByteStrings) {
  Fixture f;
  auto& s = *f.state;
  const std::vector<std::pair<char, std::string>> devices = {
      {'1', "alice"}, {'2', "\xc3\x89mile"}, {'3', "Bob"}, {'4', "al"}, {'5', "zed"}, {'6', ""}};
  for (const auto& [c, name] : devices) observe(s, device_id(c), name, true);
  std::vector<std::string> names;
  for (const auto& p : peers(f)) names.push_back(p.name);
  // Upper case before lower case, a prefix first, UTF-8 lead bytes after ASCII.
  EXPECT_THAT(names, testing::ElementsAre("", "Bob", "al", "alice", "zed", "\xc3\x89mile"));
}

// A peer at the history limit removes rows with every chat: a thousand removals
// in a burst cost two lines, which still count every row.
TEST(State, RemovalsAreSummedIntoALinePerPeriodPerKind) {
  struct Lines final : logging::Sink {
    explicit Lines(std::shared_ptr<std::vector<std::string>> out) : out(std::move(out)) {}
    void write(std::chrono::sys_days, std::string_view line) override { out->emplace_back(line); }
    void flush() override {}
    std::shared_ptr<std::vector<std::string>> out;
  };
  auto lines = std::make_shared<std::vector<std::string>>();
  logging::Options options;
  options.sink = std::make_unique<Lines>(lines);
  auto guard = logging::start(std::move(options));
  state::Timing timing;
  timing.removal_log = 1h;
  Fixture f(timing);
  for (int i = 0; i < 1000; ++i) f.state->made_room("messages", 2);
  f.state->made_room("transfers", 1);
  f.state->made_room("messages", 0);
  guard.release();
  EXPECT_THAT(*lines,
              testing::ElementsAre(
                  testing::HasSubstr("oldest finished history removed kind=messages rows=2\n"),
                  testing::HasSubstr("oldest finished history removed kind=transfers rows=1\n"),
                  testing::HasSubstr("oldest finished history removed kind=messages rows=1998\n")));
}

}  // namespace
