#include "agent/state/handshakes.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/support.hpp"

namespace {

using state::Handshakes;
using Clock = Handshakes::Clock;
using namespace std::chrono_literals;

constexpr auto kGrace = 100ms;

// The table's clock, turned by hand: milliseconds from an arbitrary start.
class TestClock {
 public:
  void set(int ms) { ms_ = ms; }
  std::function<Clock::time_point()> source() {
    return [this] { return at(ms_); };
  }
  static Clock::time_point at(int ms) {
    return Clock::time_point{} + std::chrono::milliseconds(ms);
  }

 private:
  std::atomic<int> ms_{0};
};

// A place held before the new connection comes, in admission order; times in ms.
struct Held {
  const char* label;
  const char* address;
  int admitted;
  std::optional<int> progressed = std::nullopt;  // a whole message arrived then
  bool proved = false;
  bool deciding = false;
  std::optional<int> decided = std::nullopt;  // in a decision until then
};

struct Row {
  const char* what;
  std::size_t capacity, per_address;
  std::vector<Held> held;
  const char* address;  // of the new connection, which comes at 1,000 ms
  const char* victim;   // label of the place taken; "" none; nullptr no place
  std::optional<int> retry_at = std::nullopt;  // with no place: when to try again
};

TEST(Handshakes, AtACapTheUnprovedPlaceWaitedOnLongestPastItsGraceGivesWay) {
  const Row table[] = {
      {"room left: nobody gives way", 3, 2, {{"a", "A", 0}}, "B", ""},
      {"own address at its cap: its longest-waiting",
       16,
       2,
       {{"a", "A", 0}, {"b", "A", 100}, {"c", "B", 0}},
       "A",
       "a"},
      {"own address: a whole message restarts the wait",
       16,
       2,
       {{"a", "A", 0, 500}, {"b", "A", 100}},
       "A",
       "b"},
      {"own address: never another address's place",
       3,
       2,
       {{"a", "B", 0}, {"b", "A", 100}, {"c", "A", 200}},
       "A",
       "b"},
      {"own address: a paired device's key goes after every unproved one",
       16,
       2,
       {{"a", "A", 0, std::nullopt, true}, {"b", "A", 800}},
       "A",
       "b"},
      {"own address: only proved ones left: the longest-waiting of them",
       16,
       2,
       {{"a", "A", 0, std::nullopt, true}, {"b", "A", 100, std::nullopt, true}},
       "A",
       "a"},
      {"own address all within its grace: again when its own one's grace ends",
       16,
       2,
       {{"c", "B", 0}, {"a", "A", 950}, {"b", "A", 960}},
       "A",
       nullptr,
       1050},
      {"overall cap: the longest-waiting, whatever its address holds",
       3,
       4,
       {{"a", "A", 0}, {"b", "B", 100}, {"c", "B", 200}},
       "C",
       "a"},
      {"overall cap: a paired device's key last, though it waited longest",
       3,
       4,
       {{"a", "A", 0, std::nullopt, true}, {"b", "B", 100}, {"c", "C", 200}},
       "D",
       "b"},
      {"overall cap: only proved ones left: the longest-waiting of them",
       2,
       4,
       {{"a", "A", 0, std::nullopt, true}, {"b", "B", 100, std::nullopt, true}},
       "C",
       "a"},
      {"overall cap: the one to give way within its grace: again when it ends",
       2,
       4,
       {{"a", "A", 920}, {"b", "B", 950}},
       "C",
       nullptr,
       1020},
      {"overall cap: a proved one waits for an unproved one's grace to end",
       2,
       4,
       {{"a", "A", 0, std::nullopt, true}, {"b", "B", 950}},
       "C",
       nullptr,
       1050},
      {"overall cap: a message within the grace keeps a long-held place",
       2,
       4,
       {{"a", "A", 0, 960}, {"b", "B", 10, 970}},
       "C",
       nullptr,
       1060},
      {"a pairing decision is never taken",
       2,
       4,
       {{"a", "A", 0, std::nullopt, false, true}, {"b", "B", 100}},
       "C",
       "b"},
      {"a decision over: waited on again from then",
       2,
       4,
       {{"a", "A", 0, std::nullopt, false, true, 500}, {"b", "B", 100}},
       "C",
       "b"},
      {"every place deciding: refused",
       2,
       4,
       {{"a", "A", 0, std::nullopt, false, true}, {"b", "B", 0, std::nullopt, true, true}},
       "C",
       nullptr},
      {"own address all deciding: refused though there is room",
       16,
       2,
       {{"a", "A", 0, std::nullopt, false, true}, {"b", "A", 0, std::nullopt, false, true}},
       "A",
       nullptr},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    TestClock clock;
    Handshakes table(row.capacity, row.per_address, kGrace, clock.source());
    std::map<std::string, std::unique_ptr<Handshakes::Place>> places;
    for (const auto& held : row.held) {
      clock.set(held.admitted);
      auto admission = table.admit(held.address);
      ASSERT_TRUE(admission.place);
      ASSERT_FALSE(admission.reclaimed);
      auto& place = places[held.label] = std::move(admission.place);
      if (held.proved) place->proved();
      if (held.deciding || held.decided) place->deciding();
    }
    // Later events, in the order of their times.
    for (int ms = 0; ms < 1000; ++ms) {
      clock.set(ms);
      for (const auto& held : row.held) {
        if (held.progressed == ms) places[held.label]->progressed();
        if (held.decided == ms) places[held.label]->decided();
      }
    }
    clock.set(1000);
    auto admission = table.admit(row.address);
    if (!row.victim) {
      EXPECT_FALSE(admission.place);
      EXPECT_FALSE(admission.reclaimed);
      if (row.retry_at) {
        EXPECT_EQ(admission.retry_at, TestClock::at(*row.retry_at));
      } else {
        EXPECT_FALSE(admission.retry_at) << "refused";
      }
      EXPECT_EQ(table.size(), row.held.size());
      for (const auto& [label, place] : places) EXPECT_FALSE(place->lost()) << label;
      continue;
    }
    ASSERT_TRUE(admission.place);
    EXPECT_FALSE(admission.retry_at);
    EXPECT_EQ(admission.reclaimed, *row.victim != '\0');
    for (const auto& [label, place] : places)
      EXPECT_EQ(place->lost(), label == row.victim) << label;
    const std::size_t held = row.held.size() + 1 - (*row.victim ? 1 : 0);
    EXPECT_EQ(table.size(), held);
    EXPECT_EQ(table.available(), row.capacity - held);
  }
}

TEST(Handshakes, AReleasedPlaceIsFreeAndATakenOneWakesItsConnection) {
  runtime::test::Runtime runtime;
  TestClock clock;
  Handshakes table(2, 2, kGrace, clock.source());
  auto first = table.admit("A").place;
  auto second = table.admit("B").place;
  EXPECT_EQ(table.addresses(), 2u);
  second.reset();
  EXPECT_EQ(table.available(), 1u);
  EXPECT_EQ(table.addresses(), 1u);

  clock.set(50);
  auto third = table.admit("C").place;
  clock.set(200);
  auto fourth = table.admit("D");
  EXPECT_TRUE(fourth.reclaimed);
  EXPECT_TRUE(first->lost());
  EXPECT_FALSE(third->lost());
  runtime.run(
      runtime::test::task([&]() -> boost::asio::awaitable<void> { co_await first->taken(); }));
  // Destroying a taken place gives nothing back twice.
  first.reset();
  EXPECT_EQ(table.size(), 2u);
}

// The clock is its maker's, read outside the table's lock: one that looks at
// the table itself (a diagnostic's, a test's) never waits for that lock on
// its own thread, whichever way the admission goes.
TEST(Handshakes, AClockThatReadsTheTableNeverWaitsForItsLock) {
  struct Row {
    const char* address;
    int at;      // ms
    bool place;  // else a time to try again
    bool reclaimed;
  };
  // Two places, one an address.
  const std::vector<Row> table = {
      {"A", 1000, true, false},   // room left
      {"A", 1000, false, false},  // its address's place within its grace
      {"B", 1000, true, false},   // room left for another address
      {"C", 1000, false, false},  // full, every place within its grace
      {"C", 1100, true, true},    // the graces are over: the longest-waiting gives way
  };
  struct Shared {
    std::unique_ptr<Handshakes> handshakes;
    std::atomic<int> ms{0};
    std::vector<std::unique_ptr<Handshakes::Place>> places;
    std::vector<Row> seen;
  };
  // Held by the step, which a wedged run leaves behind.
  auto shared = std::make_shared<Shared>();
  shared->handshakes = std::make_unique<Handshakes>(2, 1, kGrace, [s = shared.get()] {
    (void)s->handshakes->size();
    return TestClock::at(s->ms);
  });
  const bool returned = runtime::test::returns_within(5s, [shared, table] {
    for (const Row& row : table) {
      shared->ms = row.at;
      auto admission = shared->handshakes->admit(row.address);
      shared->seen.push_back(
          {row.address, row.at, admission.place != nullptr, admission.reclaimed});
      if (admission.place) shared->places.push_back(std::move(admission.place));
    }
  });
  ASSERT_TRUE(returned) << "an admission never returned: its thread is wedged";
  ASSERT_EQ(shared->seen.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shared->seen[i].place, table[i].place);
    EXPECT_EQ(shared->seen[i].reclaimed, table[i].reclaimed);
  }
}

// Where `admit` names a time to try again, `enter` holds the newcomer until a
// place can be given: the grace ended, or a place was given back.
TEST(Handshakes, EnterHoldsANewcomerUntilAGraceEndsOrAPlaceIsGivenBack) {
  runtime::test::Runtime runtime;
  for (const bool given_back : {false, true}) {
    SCOPED_TRACE(given_back ? "a place given back" : "the grace ended");
    TestClock clock;
    Handshakes table(2, 4, 50ms, clock.source());
    auto first = table.admit("A").place;
    auto second = table.admit("B").place;
    clock.set(10);
    auto entered =
        boost::asio::co_spawn(runtime.executor(), table.enter("C"), boost::asio::use_future);
    EXPECT_EQ(entered.wait_for(150ms), std::future_status::timeout) << "nobody gives way yet";
    if (given_back) {
      second.reset();
    } else {
      clock.set(60);
    }
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
    const auto admission = entered.get();
    ASSERT_TRUE(admission.place);
    EXPECT_EQ(admission.reclaimed, !given_back);
    EXPECT_EQ(first->lost(), !given_back);
    EXPECT_EQ(table.size(), 2u);
  }
}

}  // namespace
