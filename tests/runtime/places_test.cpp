// The one rule for who gives a place at a listener's cap.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/places.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Held {
  std::string name;
  bool proved;
  std::optional<int> waited_ms;  // how long the agent has waited on it; empty: serving it
};

struct Case {
  std::string what;
  std::vector<Held> held;
  std::string gives_way;  // empty: nobody can
};

TEST(Places, TheUnprovedOneWaitedOnLongestGivesWay) {
  const std::vector<Case> cases = {
      {"longest waited on goes first",
       {{"a", false, 10}, {"b", false, 900}, {"c", false, 50}},
       "b"},
      {"proved goes last, however long it waited",
       {{"page", true, 60'000}, {"stranger", false, 1}},
       "stranger"},
      {"a connection being served is never taken",
       {{"answering", false, std::nullopt}, {"idle", false, 5}},
       "idle"},
      {"served before waited on, even proved",
       {{"answering", false, std::nullopt}, {"page", true, 1}},
       "page"},
      {"nobody waited on: nobody goes",
       {{"a", false, std::nullopt}, {"b", true, std::nullopt}},
       ""},
      {"of equals the first admitted goes",
       {{"first", false, 100}, {"second", false, 100}},
       "first"},
      {"among proved ones the longest waited on", {{"p1", true, 20}, {"p2", true, 80}}, "p2"},
      {"empty", {}, ""},
  };
  const auto now = Clock::now();
  for (const Case& c : cases) {
    const auto it = giving_way(c.held, [&](const Held& h) {
      Standing s;
      s.proved = h.proved;
      if (h.waited_ms) s.waited_on_since = now - std::chrono::milliseconds(*h.waited_ms);
      return s;
    });
    const std::string got = it == c.held.end() ? "" : it->name;
    EXPECT_EQ(got, c.gives_way) << c.what;
  }
}

}  // namespace
}  // namespace runtime
