// The one rule for who gives a place at a listener's cap, and the lines,
// shares and grace every listener meets its connections by.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/places.hpp"
#include "support.hpp"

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

// A listener's view of `Places` for a test: named connections from
// addresses, each a socket pair whose far end plays the client, a clock turned
// by hand. Before each serve it tells the places, as a listener's watch does,
// who in a line spoke and whose client went (closing those, "x:name").
class Door {
 public:
  explicit Door(Places::Rules rules, bool half_close_is_gone = false)
      : places_(rules, [this] { return now_; }), half_close_is_gone_(half_close_is_gone) {}
  ~Door() {
    for (auto& [name, c] : clients_) {
      if (c.server >= 0) ::close(c.server);
      if (c.client >= 0) ::close(c.client);
    }
  }

  // Arrives and lets the door serve; returns what the door did.
  std::string arrive(const std::string& name, const std::string& address, bool speaks = false) {
    enter(name, address, speaks);
    return serve();
  }
  // Arrives only, as one of a burst the door serves at once.
  void enter(const std::string& name, const std::string& address, bool speaks = false) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    Client& c = clients_[name];
    c = Client{ends[0], ends[1], 0};
    if (speaks) say(name);
    c.id = places_.arrive(address);
    names_[c.id] = name;
    in_line_.insert(c.id);
  }
  void say(const std::string& name) { (void)!::write(clients_.at(name).client, "x", 1); }
  void half_close(const std::string& name) { ::shutdown(clients_.at(name).client, SHUT_WR); }
  void hang_up(const std::string& name) {
    ::close(clients_.at(name).client);
    clients_.at(name).client = -1;
  }
  // The agent waits on `name` from `ago_ms` before now.
  void waits(const std::string& name, int ago_ms = 0) {
    places_.waits(id(name), now_ - std::chrono::milliseconds(ago_ms));
  }
  // Whether it still held its place.
  bool serving(const std::string& name) { return places_.stops_waiting(id(name)); }
  void prove(const std::string& name) { places_.prove(id(name)); }
  std::string leave(const std::string& name) {
    places_.leave(id(name));
    return serve();
  }
  void pass(int ms) { now_ += std::chrono::milliseconds(ms); }

  // "+a -b x:c" for admitted a, taken b, dropped c, in that order of kinds.
  std::string serve() {
    std::vector<Places::Id> gone;
    for (const Places::Id id : in_line_) {
      switch (first_sign(clients_.at(names_.at(id)).server, half_close_is_gone_)) {
        case Sign::spoke:
          places_.spoke(id);
          break;
        case Sign::gone:
          places_.leave(id);
          gone.push_back(id);
          break;
        case Sign::nothing:
          break;
      }
    }
    const auto moves = places_.serve();
    look_again = moves.look_again;
    gave_up = moves.dropped.size();
    held_back = moves.held_back;
    std::string out;
    const auto add = [&](const char* sign, const std::vector<Places::Id>& ids) {
      for (const auto i : ids) {
        out += (out.empty() ? "" : " ") + std::string(sign) + names_.at(i);
        in_line_.erase(i);
      }
    };
    add("-", moves.taken);
    add("+", moves.admitted);
    add("x:", gone);
    add("x:", moves.dropped);
    return out;
  }

  Places& places() { return places_; }
  Places::Id id(const std::string& name) const { return clients_.at(name).id; }
  Clock::time_point now() const { return now_; }
  std::optional<Clock::time_point> look_again;
  std::size_t gave_up = 0;  // of the last serve's dropped, those a bound gave up
  std::size_t held_back = 0;

 private:
  struct Client {
    int server = -1;
    int client = -1;
    Places::Id id = 0;
  };

  Clock::time_point now_ = Clock::now();
  Places places_;
  bool half_close_is_gone_;
  std::map<std::string, Client> clients_;
  std::map<Places::Id, std::string> names_;
  std::set<Places::Id> in_line_;
};

Places::Rules rules(std::size_t capacity, std::size_t per_address = 0) {
  Places::Rules r;
  r.capacity = capacity;
  r.per_address = per_address;
  r.grace = 250ms;
  r.line_per_address = 4;
  r.lines_total = 8;
  return r;
}

// With room, everyone is admitted on arrival; without, a connection waits in
// its address's line, and the lines are served in turn as places come free,
// whatever order the connections came in.
TEST(Places, TheLinesAreServedInTurnAsPlacesComeFree) {
  Door door(rules(2));
  EXPECT_EQ(door.arrive("a1", "A"), "+a1");
  EXPECT_EQ(door.arrive("a2", "A"), "+a2");
  door.serving("a1");
  door.serving("a2");
  // Nobody to take a place from: they wait, three from A before one from B.
  EXPECT_EQ(door.arrive("a3", "A"), "");
  EXPECT_EQ(door.arrive("a4", "A"), "");
  EXPECT_EQ(door.arrive("a5", "A"), "");
  EXPECT_EQ(door.arrive("b1", "B"), "");
  EXPECT_EQ(door.places().waiting(), 4u);
  // A's turn, then B's, then A's again: within A the newest silent one first.
  EXPECT_EQ(door.leave("a1"), "+a5");
  EXPECT_EQ(door.leave("a2"), "+b1");
  EXPECT_EQ(door.leave("a5"), "+a4");
}

// The agent first serves a connection whose first bytes have arrived: it
// keeps that one waiting, while it waits on the silent ones. So within a line,
// and across the lines of one rank: a line of silent connections, however
// early its turn, waits behind one whose next has spoken.
TEST(Places, OneThatSpokeGoesFirst) {
  Door door(rules(1));
  EXPECT_EQ(door.arrive("held", "A"), "+held");
  door.serving("held");
  EXPECT_EQ(door.arrive("quiet1", "A"), "");
  EXPECT_EQ(door.arrive("talker", "A", true), "");
  EXPECT_EQ(door.arrive("quiet2", "A"), "");
  EXPECT_EQ(door.leave("held"), "+talker");
  door.serving("talker");
  EXPECT_EQ(door.arrive("b1", "B"), "");
  EXPECT_EQ(door.arrive("c1", "C", true), "");
  EXPECT_EQ(door.leave("talker"), "+c1") << "the lines of A and B only hold silent ones";
  door.serving("c1");
  EXPECT_EQ(door.leave("c1"), "+quiet2") << "then in turn";
}

// One grace per connection, from its admission: within it a place is not taken
// for anyone, of its own address or another's, at the share or at the cap; a
// line that waits for it looks again when it ends. Past it, being waited on
// anew (a whole message) renews nothing: the place goes to any newcomer.
TEST(Places, OneGraceShieldsAPlaceFromEveryNewcomer) {
  struct Row {
    const char* what;
    std::size_t capacity, per_address;
    const char* newcomer_from;
  };
  const std::vector<Row> table = {
      {"its own address, at the share", 4, 1, "A"},
      {"its own address, at the cap", 1, 0, "A"},
      {"another address, at the cap", 1, 0, "B"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    Door door(rules(row.capacity, row.per_address));
    EXPECT_EQ(door.arrive("a1", "A"), "+a1");
    door.waits("a1");
    door.pass(100);
    door.waits("a1");  // a whole message
    EXPECT_EQ(door.arrive("new", row.newcomer_from), "");
    ASSERT_TRUE(door.look_again);
    EXPECT_EQ(*door.look_again, door.now() + 150ms) << "when the grace from its admission ends";
    door.pass(100);
    door.waits("a1");
    EXPECT_EQ(door.serve(), "") << "still within the grace from its admission";
    door.pass(50);
    door.waits("a1");  // the same moment its grace ends: renews nothing
    EXPECT_EQ(door.serve(), "-a1 +new");
  }
}

// A line that waits for a grace takes the first place whose grace ends, and a
// proved place within its grace is no nearer to going than past it.
TEST(Places, TheFirstGraceToEndGoesFirst) {
  Door door(rules(2));
  door.arrive("a1", "A");
  door.waits("a1", 0);
  door.pass(50);
  door.arrive("b1", "B");
  door.waits("b1", 100);  // waited on longer, but admitted later
  EXPECT_EQ(door.arrive("c1", "C"), "");
  EXPECT_EQ(*door.look_again, door.now() + 200ms);
  door.pass(200);
  EXPECT_EQ(door.serve(), "-a1 +c1");
}

// A proved connection goes only once no unproved one holds a place, whatever
// that one is doing; a connection being served is never taken.
TEST(Places, ProvedGoLastAndServedNever) {
  struct Row {
    const char* what;
    bool first_proved;
    bool first_served;
    bool second_proved;
    bool second_served;
    const char* newcomer;  // what the door did with it
  };
  const std::vector<Row> table = {
      {"the unproved waited on goes", true, false, false, false, "-second +new"},
      {"an unproved one being served keeps a proved one in place", true, false, false, true, ""},
      {"all proved: the one waited on longest", true, false, true, false, "-first +new"},
      {"nobody waited on: nobody goes", false, true, true, true, ""},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    Door door(rules(2));
    door.arrive("first", "A");
    door.arrive("second", "B");
    if (row.first_proved) door.prove("first");
    if (row.second_proved) door.prove("second");
    if (row.first_served)
      door.serving("first");
    else
      door.waits("first", 900);
    if (row.second_served)
      door.serving("second");
    else
      door.waits("second", 100);
    door.pass(250);  // past their grace
    EXPECT_EQ(door.arrive("new", "C"), row.newcomer);
  }
}

// The lines hold a bounded number of descriptors: past its own bound a line
// gives up the one the agent waited on longest (its oldest silent one, else
// its oldest), past the total the longest line does; a client that went
// leaves its line at once.
TEST(Places, LinesStayWithinTheirBoundsAndLetTheGoneGo) {
  Door door(rules(1));
  door.arrive("held", "A");
  door.serving("held");
  EXPECT_EQ(door.arrive("a1", "A", true), "");
  EXPECT_EQ(door.arrive("a2", "A"), "");
  EXPECT_EQ(door.arrive("a3", "A"), "");
  EXPECT_EQ(door.arrive("a4", "A"), "");
  EXPECT_EQ(door.arrive("a5", "A"), "x:a2");  // the line of 4: its oldest silent
  EXPECT_EQ(door.gave_up, 1u);
  for (const char* name : {"b1", "b2", "b3"}) EXPECT_EQ(door.arrive(name, "B"), "");
  EXPECT_EQ(door.arrive("c1", "C"), "");
  EXPECT_EQ(door.arrive("c2", "C"), "x:a3");  // 9 waiting: the longest line, A, gives up
  EXPECT_EQ(door.gave_up, 1u);
  door.hang_up("b2");
  EXPECT_EQ(door.serve(), "x:b2");
  EXPECT_EQ(door.gave_up, 0u) << "its client went: no bound gave it up";
  EXPECT_EQ(door.places().waiting(), 7u);
  // One that spoke and then half-closed is still a client.
  door.say("b3");
  door.half_close("b3");
  EXPECT_EQ(door.serve(), "");
  door.half_close("b1");  // but one that closed without a word has gone
  EXPECT_EQ(door.serve(), "x:b1");
}

// At the total bound a connection whose request has arrived is never given up
// before a silent one, wherever that one waits: not the page's two requests
// in the longest line before a flood's silent connections, one per address.
TEST(Places, AtTheTotalBoundASilentOneGoesBeforeOneThatSpoke) {
  Door door(rules(1));
  door.arrive("held", "A");
  door.serving("held");
  EXPECT_EQ(door.arrive("page1", "A", true), "");
  EXPECT_EQ(door.arrive("page2", "A", true), "");
  for (const char* address : {"B", "C", "D", "E", "F", "G"})
    EXPECT_EQ(door.arrive(std::string("s") + address, address), "");
  EXPECT_EQ(door.arrive("sH", "H"), "x:sB");
  EXPECT_EQ(door.gave_up, 1u);
  // None silent: the longest line gives up its oldest.
  Door spoken(rules(1));
  spoken.arrive("held", "A");
  spoken.serving("held");
  for (const char* name : {"a1", "a2", "a3"}) spoken.arrive(name, "A", true);
  for (const char* address : {"B", "C", "D", "E", "F"})
    spoken.arrive(std::string("t") + address, address, true);
  EXPECT_EQ(spoken.arrive("tG", "G", true), "x:a1");
}

// A burst larger than a line, while places are free, is admitted before the
// line is bounded: only those who could have no place give up theirs.
TEST(Places, ABurstIsAdmittedBeforeItsLineIsBounded) {
  Door door(rules(6));
  for (const char* name : {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}) door.enter(name, "A");
  EXPECT_EQ(door.serve(), "+a8 +a7 +a6 +a5 +a4 +a3");
  EXPECT_EQ(door.places().waiting(), 2u);
}

// Where a protocol needs both directions to begin, a first message followed by
// a close is a churner's: it has gone, bytes or not.
TEST(Places, WhereBothWaysAreNeededAHalfCloseHasGone) {
  Door door(rules(1), true);
  door.arrive("held", "A");
  door.serving("held");
  EXPECT_EQ(door.arrive("churner", "B", true), "");
  EXPECT_EQ(door.arrive("client", "B", true), "");
  door.half_close("churner");
  EXPECT_EQ(door.serve(), "x:churner");
  EXPECT_EQ(door.gave_up, 0u);
  EXPECT_EQ(door.leave("held"), "+client");
}

// A serve is asked for only by a change that may admit someone from a line:
// an arrival, a place given back while lines wait, a place past its grace that
// the agent now waits on while lines wait. Anything else the lines learn of
// from `look_again`: the grace of the places just given, too.
TEST(Places, OnlyAChangeThatMayAdmitSomeoneAsksForAServe) {
  Door door(rules(1));
  Places& places = door.places();
  const auto asks = [&](auto&& change) {
    const Notify::Ticket ticket = places.listen();
    change();
    return places.listen().generation != ticket.generation;
  };
  EXPECT_TRUE(asks([&] { door.enter("a1", "A"); }));
  door.serve();
  EXPECT_FALSE(asks([&] { door.waits("a1"); })) << "nobody waits in a line";
  door.enter("b1", "B");
  EXPECT_EQ(door.serve(), "");
  ASSERT_TRUE(door.look_again) << "a1's grace, given in an earlier serve";
  EXPECT_EQ(*door.look_again, door.now() + 250ms);
  EXPECT_FALSE(asks([&] { door.waits("a1"); })) << "within its grace nobody may take it";
  EXPECT_FALSE(asks([&] {
    door.say("b1");
    door.serve();
  })) << "a line's order changed, no place";
  door.pass(250);
  EXPECT_TRUE(asks([&] { door.waits("a1"); })) << "past its grace it is open to taking";
  EXPECT_EQ(door.serve(), "-a1 +b1");
  EXPECT_FALSE(door.look_again) << "nobody left in a line";
  door.enter("c1", "C");
  EXPECT_EQ(door.serve(), "");
  EXPECT_EQ(*door.look_again, door.now() + 250ms) << "b1's grace, given in the serve before";
  EXPECT_TRUE(asks([&] { places.leave(door.id("b1")); })) << "a place given back";
}

// The clock is the listener's, read outside the places' lock: one that looks
// at the places itself (a diagnostic's, a test's) never waits for that lock on
// its own thread.
TEST(Places, AClockThatLooksAtThePlacesNeverWaitsForTheirLock) {
  struct Shared {
    std::unique_ptr<Places> places;
    std::atomic<int> ms{0};
    std::atomic<std::size_t> admitted{0};
    int ends[2] = {-1, -1};
    ~Shared() {
      for (int fd : ends)
        if (fd >= 0) ::close(fd);
    }
  };
  // Held by the step, which a wedged run leaves behind.
  auto shared = std::make_shared<Shared>();
  Places::Rules r = rules(1, 1);
  shared->places = std::make_unique<Places>(r, [s = shared.get()] {
    (void)s->places->held();
    return Clock::time_point{} + std::chrono::milliseconds(s->ms);
  });
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, shared->ends), 0);
  const bool returned = runtime::test::returns_within(5s, [shared] {
    shared->places->arrive("A");
    shared->admitted = shared->places->serve().admitted.size();
  });
  ASSERT_TRUE(returned) << "a serve never returned: its thread is wedged";
  EXPECT_EQ(shared->admitted, 1u);
}

namespace penalties {

// One place; each connection gets a name of its own.
class Contest {
 public:
  explicit Contest(std::size_t remembered = 1024) : door_(with(remembered)) {}

  // A connection from `address` takes the free place and gives it back having
  // proved nothing and been served nothing; or, `proving`, having proved itself.
  void ends(const std::string& address, bool proving = false) {
    const std::string name = fresh();
    EXPECT_EQ(door_.arrive(name, address), "+" + name);
    if (proving) door_.prove(name);
    EXPECT_EQ(door_.leave(name), "");
  }
  // The place is held; one from `first` arrives, then one from `second`: whose
  // address gets the place once it comes free.
  std::string served_first(const std::string& first, const std::string& second) {
    const std::string holder = fresh();
    door_.arrive(holder, "holder");
    door_.serving(holder);
    const std::string a = fresh(), b = fresh();
    door_.arrive(a, first);
    door_.arrive(b, second);
    const std::string got = door_.leave(holder);
    // Served, then gone: neither wasted nor proved anything.
    for (const auto& name : {a, b}) {
      if (got == "+" + name) {
        door_.serving(name);
        door_.leave(name);
      }
    }
    for (const auto& name : {a, b}) {
      if (got != "+" + name) {
        door_.serving(name);
        door_.leave(name);
      }
    }
    if (got == "+" + a) return first;
    if (got == "+" + b) return second;
    return "none: " + got;
  }
  Door& door() { return door_; }
  // `address` wasted a place; then the place is held, served.
  Door& held_after_waste_of(const std::string& address) {
    ends(address);
    door_.arrive("holder", "H");
    door_.serving("holder");
    return door_;
  }

 private:
  static Places::Rules with(std::size_t remembered) {
    Places::Rules r = rules(1);
    r.penalty = 1s;
    r.penalty_cap = 10min;
    r.proved_lasts = 10min;
    r.addresses_remembered = remembered;
    return r;
  }
  std::string fresh() { return "c" + std::to_string(++names_); }
  Door door_;
  int names_ = 0;
};

// An address whose connection held a place and proved nothing is served after
// a clean one that came later; with nobody else waiting it is served all the
// same, and the serve says how many addresses it held back.
TEST(Places, AnAddressThatWastedIsServedAfterACleanOne) {
  Contest contest;
  Door& door = contest.held_after_waste_of("W");
  EXPECT_EQ(door.arrive("w", "W"), "");
  EXPECT_EQ(door.held_back, 1u);
  EXPECT_EQ(door.arrive("c", "C"), "");
  EXPECT_EQ(door.leave("holder"), "+c");
  door.serving("c");
  EXPECT_EQ(door.leave("c"), "+w") << "a penalty delays a lone address, never starves it";
  EXPECT_EQ(door.held_back, 0u);
  // Served connections and given-back ones that were served waste nothing.
  door.serving("w");
  door.leave("w");
  EXPECT_EQ(contest.served_first("H", "C"), "H");
}

// At the total bound the line of an address that wasted gives up its
// connection before a clean address's longer line: a fresh address's one
// connection is not the price of everyone's flood.
TEST(Places, AtTheTotalBoundAWastingAddressGivesUpFirst) {
  Contest contest;
  Door& door = contest.held_after_waste_of("W");
  for (const char* name : {"c1", "c2"}) EXPECT_EQ(door.arrive(name, "C"), "");
  EXPECT_EQ(door.arrive("w1", "W"), "");
  for (const char* address : {"D", "E", "F", "G", "I"})
    EXPECT_EQ(door.arrive(std::string("n") + address, address), "");
  EXPECT_EQ(door.arrive("fresh", "J"), "x:w1");
}

// A burst that finds places free: the clean address's connections have them
// all before the wasting one's, whatever the order they came in.
TEST(Places, ABurstFillsThePlacesFromCleanAddressesFirst) {
  Places::Rules r = rules(2);
  r.penalty = 1s;
  Door door(r);
  EXPECT_EQ(door.arrive("wasted", "W"), "+wasted");
  EXPECT_EQ(door.leave("wasted"), "");
  door.enter("w", "W");
  door.enter("c1", "C");
  door.enter("c2", "C");
  EXPECT_EQ(door.serve(), "+c2 +c1");
}

// The penalty doubles with each repeat and ends; quiet for the cap past its
// end, the address is forgotten and its next penalty is the first again.
TEST(Places, APenaltyGrowsWithRepeatsAndFades) {
  Contest contest;
  Door& door = contest.door();
  contest.ends("W");
  EXPECT_EQ(contest.served_first("W", "C"), "C");
  door.pass(999);
  EXPECT_EQ(contest.served_first("W", "C"), "C");
  door.pass(1);
  EXPECT_EQ(contest.served_first("W", "C"), "W") << "its first penalty lasts a second";
  contest.ends("W");
  door.pass(1999);
  EXPECT_EQ(contest.served_first("W", "C"), "C") << "its second, two";
  door.pass(1);
  EXPECT_EQ(contest.served_first("W", "C"), "W");
  contest.ends("W");
  door.pass(4000 + 600'000);
  contest.ends("W");
  EXPECT_EQ(contest.served_first("W", "C"), "C");
  door.pass(1000);
  EXPECT_EQ(contest.served_first("W", "C"), "W") << "forgotten: a second again, not eight";
}

// An address where a connection proved itself recently is served before the
// others, even one that wasted before; after a while it is one like any other.
TEST(Places, AProvedAddressIsServedFirst) {
  Contest contest;
  contest.ends("P");
  contest.ends("P", true);
  EXPECT_EQ(contest.served_first("C", "P"), "P");
  contest.door().pass(600'000);
  EXPECT_EQ(contest.served_first("C", "P"), "C");
}

// The table of addresses is bounded: the one heard of longest ago goes first.
TEST(Places, TheTableOfAddressesForgetsItsOldestFirst) {
  Contest contest(2);
  for (const char* address : {"W1", "W2", "W3"}) {
    contest.ends(address);
    contest.door().pass(1);
  }
  EXPECT_EQ(contest.served_first("W1", "C"), "W1");
  EXPECT_EQ(contest.served_first("W2", "C"), "C");
  EXPECT_EQ(contest.served_first("W3", "C"), "C");
}

}  // namespace penalties

}  // namespace
}  // namespace runtime
