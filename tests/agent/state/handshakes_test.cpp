#include "agent/state/handshakes.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/support.hpp"

namespace {

using state::Handshakes;
using Stage = Handshakes::Stage;

// Places held before a new connection comes, in admission order.
struct Held {
  const char* label;
  const char* address;
  Stage stage;
};

struct Row {
  const char* what;
  std::size_t capacity, per_address;
  std::vector<Held> held;
  const char* address;  // of the new connection
  const char* victim;   // label of the place taken; "" none, nullptr refused
};

TEST(Handshakes, AtACapThePlaceThatDidLeastForLongestGivesWay) {
  using enum Stage;
  const Row table[] = {
      {"room left: nobody gives way", 3, 2, {{"a", "A", connected}}, "B", ""},
      {"own address at its cap: its oldest",
       16,
       2,
       {{"a", "A", connected}, {"b", "A", connected}, {"c", "B", connected}},
       "A",
       "a"},
      {"own address: a lower stage before an older one",
       16,
       2,
       {{"a", "A", spoke}, {"b", "A", connected}},
       "A",
       "b"},
      {"own address: never another address's place",
       3,
       2,
       {{"a", "B", connected}, {"b", "A", secured}, {"c", "A", secured}},
       "A",
       "b"},
      {"overall cap: the address holding most",
       3,
       4,
       {{"a", "A", connected}, {"b", "B", connected}, {"c", "B", connected}},
       "C",
       "b"},
      {"overall cap: a lower stage before more places",
       3,
       4,
       {{"a", "A", spoke}, {"b", "B", secured}, {"c", "B", connected}},
       "C",
       "c"},
      {"overall cap: the longest in the lowest stage",
       3,
       4,
       {{"a", "A", secured}, {"b", "B", connected}, {"c", "C", connected}},
       "D",
       "b"},
      {"a pairing decision is never taken",
       2,
       4,
       {{"a", "A", deciding}, {"b", "B", secured}},
       "C",
       "b"},
      {"every place deciding: the new one is refused",
       2,
       4,
       {{"a", "A", deciding}, {"b", "B", deciding}},
       "C",
       nullptr},
      {"own address all deciding: refused though there is room",
       16,
       2,
       {{"a", "A", deciding}, {"b", "A", deciding}},
       "A",
       nullptr},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Handshakes table(row.capacity, row.per_address);
    std::map<std::string, std::unique_ptr<Handshakes::Place>> places;
    for (const auto& held : row.held) {
      auto admission = table.admit(held.address);
      ASSERT_TRUE(admission.place);
      ASSERT_FALSE(admission.reclaimed);
      admission.place->reached(held.stage);
      places[held.label] = std::move(admission.place);
    }
    auto admission = table.admit(row.address);
    if (!row.victim) {
      EXPECT_FALSE(admission.place);
      EXPECT_FALSE(admission.reclaimed);
      EXPECT_EQ(table.size(), row.held.size());
      for (const auto& [label, place] : places) EXPECT_FALSE(place->lost()) << label;
      continue;
    }
    ASSERT_TRUE(admission.place);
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
  Handshakes table(2, 2);
  auto first = table.admit("A").place;
  auto second = table.admit("B").place;
  EXPECT_EQ(table.addresses(), 2u);
  second.reset();
  EXPECT_EQ(table.available(), 1u);
  EXPECT_EQ(table.addresses(), 1u);

  // A stage never goes back: the newer place, still connected, gives way.
  first->reached(Stage::secured);
  first->reached(Stage::connected);
  auto third = table.admit("C").place;
  auto fourth = table.admit("D");
  EXPECT_TRUE(fourth.reclaimed);
  EXPECT_TRUE(third->lost());
  EXPECT_FALSE(first->lost());
  runtime.run(
      runtime::test::task([&]() -> boost::asio::awaitable<void> { co_await third->taken(); }));
  // Destroying a taken place gives nothing back twice.
  third.reset();
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
