// The peer port's places as its sessions see them: a place knows its address,
// a taking wakes its connection, a place given back for good never reads as
// taken, and each whole message renews the agent's wait but never its grace. Who
// gives way, the lines are runtime::Places' (places_test.cpp).
#include "agent/state/handshakes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/support.hpp"

namespace {

using state::Handshakes;
using Clock = Handshakes::Clock;
using namespace std::chrono_literals;

// The table's clock, turned by hand, and a socket pair per connection.
class Port {
 public:
  explicit Port(Handshakes::Limits limits)
      : table(limits, 100ms,
              [this] { return Clock::time_point{} + std::chrono::milliseconds(ms_); }) {}
  void at(int ms) { ms_ = ms; }

  // Arrives from `address` and serves: the place, when one was given.
  std::unique_ptr<Handshakes::Place> arrive(const std::string& address,
                                            std::size_t* taken = nullptr) {
    table.arrive(address);
    auto served = table.serve();
    if (taken) *taken = served.taken;
    if (served.admitted.empty()) return nullptr;
    return std::move(served.admitted.front().second);
  }

  Handshakes table;

 private:
  std::atomic<int> ms_{0};
};

Handshakes::Limits limits(std::size_t capacity, std::size_t per_address) {
  Handshakes::Limits l;
  l.capacity = capacity;
  l.per_address = per_address;
  return l;
}

TEST(Handshakes, ATakenPlaceWakesItsConnectionAndOneGivenBackNeverReadsAsTaken) {
  runtime::test::Runtime runtime;
  Port port(limits(2, 1));
  auto first = port.arrive("A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address(), "A");
  // At A's share, A's newcomer takes A's place once its grace is over.
  port.at(100);
  std::size_t taken = 0;
  auto second = port.arrive("A", &taken);
  ASSERT_TRUE(second);
  EXPECT_EQ(taken, 1u);
  EXPECT_TRUE(first->lost());
  runtime.run(
      runtime::test::task([&]() -> boost::asio::awaitable<void> { co_await first->taken(); }));
  first.reset();
  EXPECT_EQ(port.table.size(), 1u);

  // Given back for good: the place is free, and its connection goes on.
  second->give_back();
  EXPECT_EQ(port.table.size(), 0u);
  auto third = port.arrive("A", &taken);
  ASSERT_TRUE(third);
  EXPECT_EQ(taken, 0u);
  EXPECT_FALSE(second->lost());
  second.reset();
  EXPECT_FALSE(third->lost());
  EXPECT_EQ(port.table.size(), 1u);
}

// A stranger that sends a whole message every so often (Noise's, a Hello, a
// commitment, a wrong opening, and again) has one grace, from its admission:
// no newcomer takes its place within it, of its own address or another's, and
// past it the place goes to the first that comes.
TEST(Handshakes, SlowProgressHoldsAPlaceForOneGraceOnly) {
  for (const char* from : {"A", "B"}) {
    SCOPED_TRACE(from);
    Port port(limits(1, 2));
    auto slow = port.arrive("A");  // within its grace until 100
    ASSERT_TRUE(slow);
    port.at(40);
    slow->progressed();
    port.at(80);
    slow->progressed();
    port.at(90);
    EXPECT_FALSE(port.arrive(from)) << "within its grace";
    EXPECT_FALSE(slow->lost());
    for (const int ms : {120, 160, 200}) {
      port.at(ms);
      slow->progressed();
      auto served = port.table.serve();
      if (!served.admitted.empty()) break;
    }
    EXPECT_TRUE(slow->lost()) << "whole messages renewed its grace";
    EXPECT_EQ(port.table.waiting(), 0u);
  }
}

// At the cap in all, another address's newcomer takes the place waited on
// longest past its grace: each whole message starts the wait again; a paired
// device's key goes last.
TEST(Handshakes, EachWholeMessageRenewsTheWaitAndAPairedKeyGoesLast) {
  Port port(limits(2, 2));
  auto a = port.arrive("A");  // waited on from 0, within its grace until 100
  port.at(10);
  auto b = port.arrive("B");  // from 10, until 110
  port.at(90);
  a->progressed();  // from 90 again, until 190
  port.at(150);
  auto c = port.arrive("C");
  ASSERT_TRUE(c) << "b waited on longest past its grace";
  EXPECT_TRUE(b->lost());
  EXPECT_FALSE(a->lost());
  b.reset();

  a->proved();
  port.at(300);
  auto d = port.arrive("D");
  ASSERT_TRUE(d);
  EXPECT_TRUE(c->lost()) << "the unproved one, though a waited longer";
  EXPECT_FALSE(a->lost());
}

// The clock is its maker's, read outside every lock of the table: one that
// looks at the table itself (a diagnostic's, a test's) never waits for a lock
// on its own thread, whether a place is free, taken or renewed.
TEST(Handshakes, AClockThatReadsTheTableNeverWaitsForItsLock) {
  struct Shared {
    std::unique_ptr<Handshakes> table;
    std::atomic<int> ms{0};
    std::vector<std::unique_ptr<Handshakes::Place>> places;
    std::atomic<std::size_t> taken{0};
    ~Shared() { places.clear(); }
  };
  // Held by the step, which a wedged run leaves behind.
  auto shared = std::make_shared<Shared>();
  shared->table = std::make_unique<Handshakes>(limits(1, 1), 100ms, [s = shared.get()] {
    (void)s->table->size();
    return Clock::time_point{} + std::chrono::milliseconds(s->ms);
  });
  const bool returned = runtime::test::returns_within(5s, [shared] {
    for (int at : {0, 100}) {  // the second past the first one's grace
      shared->ms = at;
      shared->table->arrive("A");
      auto served = shared->table->serve();
      shared->taken += served.taken;
      for (auto& admitted : served.admitted) shared->places.push_back(std::move(admitted.second));
      shared->places.back()->progressed();
    }
  });
  ASSERT_TRUE(returned) << "a call never returned: its thread is wedged";
  EXPECT_EQ(shared->places.size(), 2u);
  EXPECT_EQ(shared->taken, 1u) << "its own address's newcomer took the first place past its grace";
}

}  // namespace
