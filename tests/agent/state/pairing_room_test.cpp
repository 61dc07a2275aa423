// The pairing room on a clock turned by hand: the hold, the penalties and the
// place kept for addresses that wasted nothing.
#include "agent/state/pairing_room.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using state::PairingRoom;
using Clock = PairingRoom::Clock;

// The fields of a listing the room reads.
struct Listing {
  std::optional<std::string> from;
  bool local_confirmed = false;
  std::uint64_t listed = 0;
  Clock::time_point listed_at;
  bool wasted = false;
};
using Listings = std::map<std::string, Listing>;

class PairingRoomTest : public ::testing::Test {
 protected:
  PairingRoom::Rules rules() {
    PairingRoom::Rules r;
    r.hold = 30s;
    r.penalty = 2s;
    r.penalty_cap = 60s;
    r.addresses = 3;
    return r;
  }

  // A stranger's request from `address`, listed now.
  void list(const std::string& id, const std::string& address, bool wasted = false) {
    listings_[id] = Listing{address, false, ++order_, now_, wasted};
  }
  // The id of the listing giving way to a newcomer; "" when there is room
  // without, "refused" when there is none.
  std::string choose(bool wasted = false) {
    const auto choice = room_.choose(listings_, wasted);
    if (!choice.room) return "refused";
    return choice.giving_way == listings_.end() ? "" : choice.giving_way->first;
  }

  Clock::time_point now_ = Clock::time_point() + 1h;
  std::uint64_t order_ = 0;
  Listings listings_;
  PairingRoom room_{rules(), [this] { return now_; }};
};

// Strangers fill the list; none gives way within its hold, the oldest
// undecided one past it does; approved ones and the user's own never do, and
// the user's own is not counted.
TEST_F(PairingRoomTest, AListedRequestKeepsItsPlaceForItsHold) {
  listings_["own"] = Listing{std::nullopt, false, ++order_, now_, false};
  for (const char* id : {"a", "b", "c"}) {
    list(id, std::string("10.0.0.") + id);
    now_ += 1s;
  }
  EXPECT_EQ(choose(), "") << "the user's own is not counted";
  list("d", "10.0.0.d");

  now_ += 26s;  // "a" listed 29 s ago, "d" 0 s: all within their hold.
  EXPECT_EQ(choose(), "refused");
  EXPECT_EQ(choose(true), "refused");

  now_ += 1s;
  EXPECT_EQ(choose(), "a");
  listings_["a"].local_confirmed = true;
  EXPECT_EQ(choose(), "refused") << "approved here: it keeps its place";
  now_ += 1s;
  EXPECT_EQ(choose(), "b");
  now_ += 10min;
  EXPECT_EQ(choose(), "b") << "past the hold, still never the user's own";
}

// A newcomer finding no room learns when the first hold still running ends;
// the user's own and approved ones set no time.
TEST_F(PairingRoomTest, NoRoomSaysWhenTheFirstHoldEnds) {
  listings_["own"] = Listing{std::nullopt, false, ++order_, now_, false};
  list("a", "10.0.0.1");
  listings_["a"].local_confirmed = true;
  now_ += 5s;
  for (const char* id : {"b", "c", "d"}) {
    list(id, std::string("10.0.0.") + id);
    now_ += 1s;
  }
  const auto choice = room_.choose(listings_, false);
  EXPECT_FALSE(choice.room);
  ASSERT_TRUE(choice.hold_ends);
  EXPECT_EQ(*choice.hold_ends, listings_["b"].listed_at + 30s);
  now_ = *choice.hold_ends;
  EXPECT_EQ(choose(), "b");
}

// Openings go to the blameless first, then to the one waiting longest; one
// that leaves lets the next be first.
TEST_F(PairingRoomTest, TurnsGoToTheBlamelessFirstThenByWait) {
  const auto wasting = room_.enter(true);
  const auto blameless = room_.enter(false);
  const auto later = room_.enter(false);
  const auto wasting_later = room_.enter(true);
  struct Step {
    PairingRoom::Turn leaving;
    PairingRoom::Turn first;
  };
  EXPECT_EQ(room_.waiting(), 4u);
  for (const auto [leaving, first] : {Step{0, blameless}, Step{blameless, later},
                                      Step{later, wasting}, Step{wasting, wasting_later}}) {
    if (leaving) room_.leave(leaving);
    for (const auto turn : {wasting, blameless, later, wasting_later})
      EXPECT_EQ(room_.first(turn), turn == first) << "after " << leaving << ", turn " << turn;
  }
  room_.leave(wasting_later);
  EXPECT_EQ(room_.waiting(), 0u);
}

// Addresses that wasted a request fill all but one place: a blameless newcomer
// finds it; a wasting one at that bound only takes another wasting one's place
// past its hold.
TEST_F(PairingRoomTest, WastingAddressesLeaveAPlaceForTheBlameless) {
  list("w1", "10.0.0.1", true);
  list("w2", "10.0.0.2", true);
  EXPECT_EQ(choose(true), "");
  list("w3", "10.0.0.3", true);
  EXPECT_EQ(choose(true), "refused") << "within their hold";
  EXPECT_EQ(choose(false), "");

  now_ += 30s;
  EXPECT_EQ(choose(true), "w1");
  list("clean", "10.0.0.4");
  listings_.erase("w1");
  list("w4", "10.0.0.5", true);  // w2, w3, w4 wasting, one clean: full
  EXPECT_EQ(choose(true), "w2");
  EXPECT_EQ(choose(false), "w2");
  now_ += 30s;
  EXPECT_EQ(choose(false), "w2") << "the oldest of all";
  listings_["w2"].local_confirmed = listings_["w3"].local_confirmed = true;
  listings_["w4"].local_confirmed = true;
  EXPECT_EQ(choose(true), "refused") << "only the clean one could go";
  EXPECT_EQ(choose(false), "clean");
}

// Each unapproved ending doubles the wait before the address's next listing,
// up to the cap; quiet for a cap past its wait, or approved, the address starts
// clean; the table forgets the address struck longest ago first.
TEST_F(PairingRoomTest, AnAddressThatWastedWaitsLongerEachTime) {
  const std::string a = "10.0.0.1";
  EXPECT_EQ(room_.held_back(a), 0s);
  EXPECT_FALSE(room_.wasted(a));
  for (const auto wait : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    room_.strike(a);
    EXPECT_EQ(room_.held_back(a), wait);
    EXPECT_EQ(room_.held_back_count(), 1u);
    now_ += wait - 1s;
    EXPECT_EQ(room_.held_back(a), 1s);
    now_ += 1s;
    EXPECT_EQ(room_.held_back(a), 0s);
    EXPECT_TRUE(room_.wasted(a));
    EXPECT_EQ(room_.held_back_count(), 0u);
  }
  now_ += 59s;
  room_.strike(a);
  EXPECT_EQ(room_.held_back(a), 60s) << "still remembered";
  now_ += 120s;  // its wait and a cap of quiet
  EXPECT_FALSE(room_.wasted(a));
  room_.strike(a);
  EXPECT_EQ(room_.held_back(a), 2s) << "faded: from the start";
  room_.strike(a);
  room_.forgive(a);
  EXPECT_FALSE(room_.wasted(a));
  EXPECT_EQ(room_.held_back(a), 0s);

  // Three addresses at most: the fourth makes the table forget the oldest.
  for (const char* address : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    room_.strike(address);
    now_ += 1ms;
  }
  room_.strike("10.0.0.2");  // struck again: now the newest
  room_.strike("10.0.0.5");
  EXPECT_FALSE(room_.wasted("10.0.0.3"));
  for (const char* address : {"10.0.0.2", "10.0.0.4", "10.0.0.5"})
    EXPECT_TRUE(room_.wasted(address)) << address;
  EXPECT_EQ(room_.held_back("10.0.0.2"), 4s);
  EXPECT_EQ(room_.held_back_count(), 3u);
}

}  // namespace
