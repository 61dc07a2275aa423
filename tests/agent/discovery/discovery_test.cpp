/*
 * Tests the discovery module against FakeResponder from support.hpp, without a network. service()
 * turns the device into a ServiceRecord, and start() registers it and browses through a responder
 * from the maker. The loop that start() leaves running turns Resolved and Removed events into
 * observations in the fixture's state and sends a change notice per change. Running sets this up
 * as start-up does, and its settle() posts a sentinel behind each event so a test knows when the
 * loop has caught up. record_observation, remove_observation and EventQueue are also driven
 * directly.
 */
#include "agent/discovery/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "support.hpp"

namespace {

using namespace discovery_test;
using discovery::Removed;
using discovery::Resolved;
using discovery::TxtEntry;
using state::Observation;
namespace ip = boost::asio::ip;

// An id that no table row uses; observed() removes its observation, so tests compare only what
// they caused.
const std::string kSentinelId = device_id(0xFFFFFFFF);

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

ip::address addr(const char* text) {
  return ip::make_address(text);
}

// The discovery loop over a fake responder, started as start-up starts it.
struct Running {
  // Member order matters: notices subscribes before the loop starts in handle's initializer, so no
  // notice from the loop is missed.
  Fixture fx;
  FakeMaker maker;
  runtime::Broadcast::Receiver notices = fx.state->events.subscribe();
  std::shared_ptr<discovery::Responder> handle =
      fx.runtime.run(discovery::start(fx.state, maker.maker()));
  // Each settle() raises this before use, so every sentinel has a new port (2, 3, ...) and an
  // earlier sentinel's observation never passes for the new one.
  uint16_t sentinel_port = 1;

  // Locks the weak pointer to the fake the maker made; it is valid only while something still
  // holds the responder.
  FakeResponder& fake() { return *maker.made.lock(); }

  // Posts `event`, then a sentinel instance behind it, and waits until the loop has
  // recorded the sentinel: everything before it has been handled by then.
  void settle(discovery::Event event) {
    fake().post(std::move(event));
    const uint16_t port = ++sentinel_port;
    fake().post(
        Resolved{"sentinel._tavorin._tcp.local", {addr("10.9.9.9")}, port, {"id=" + kSentinelId}});
    // Events are handled in order, so the sentinel's new port shows only after event has been
    // handled.
    EXPECT_TRUE(eventually([&] {
      return fx.state->observations.with_read([&](const auto& map) {
        auto it = map.find(kSentinelId);
        return it != map.end() && it->second.port == port;
      });
    })) << "the loop did not handle the sentinel";
  }

  // Handles `event` and expects the change notices it caused to be `count`. The
  // loop sends the sentinel's own notice just after it records the sentinel, so
  // the count waits for that notice too instead of reading the broadcast the
  // instant the sentinel shows.
  void expect_notices(discovery::Event event, int count) {
    settle(std::move(event));
    int sent = 0;
    // Takes every queued broadcast and counts the notices; sent - 1 leaves out the sentinel's own
    // notice, so for a count of 1 it waits until 2 notices have come.
    const auto drain = [&] {
      for (auto e = notices.try_recv(); e.kind != runtime::BroadcastEvent::Kind::empty;
           e = notices.try_recv()) {
        if (e.kind == runtime::BroadcastEvent::Kind::notice) ++sent;
      }
      return sent - 1 >= count;
    };
    // Waits up to 2 seconds; the last drain picks up notices that arrived after that, so extra
    // notices show as a higher count.
    eventually(drain, std::chrono::milliseconds(2000));
    drain();
    EXPECT_EQ(sent - 1, count);
  }

  discovery::Observations observed() {
    auto map = fx.state->observations.snapshot();
    // The sentinel is left out of what tests compare.
    map.erase(kSentinelId);
    return map;
  }
};

TEST(DiscoveryService, RecordCarriesTheDeviceWithTheNameCutAtACharacterBoundary) {
  const std::string label = "0123456789abcdef0123456789abcdef";
  struct Row {
    const char* what;
    std::string name;
    std::string announced;
  };
  // Worked cuts: 70 four-byte characters are 280 bytes and become 62 (248 bytes), since 63 would
  // be 252. 80 three-byte characters are 240 bytes and stay whole, and 251 ASCII bytes lose one,
  // so every row fits 250 bytes without splitting a character.
  const std::vector<Row> table = {
      {"70 four-byte characters", repeat("\xF0\x9F\x98\x80", 70), repeat("\xF0\x9F\x98\x80", 62)},
      {"80 three-byte characters", repeat("\xE2\x82\xAC", 80), repeat("\xE2\x82\xAC", 80)},
      {"251 ASCII bytes", std::string(251, 'n'), std::string(250, 'n')},
      {"a short name", "Desk", "Desk"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    const auto record = discovery::service({kOwnId, row.name, "linux"}, 40123, label);
    EXPECT_EQ(record.type, "_tavorin._tcp.local.");
    // The instance is the first 16 characters of the own id, a dash and the label: 16 + 1 + 32 =
    // 49.
    EXPECT_EQ(record.instance, "0123456789abcdef-" + label);
    EXPECT_EQ(record.instance.size(), 49u);
    EXPECT_EQ(record.host, "tavorin-0123456789abcdef-" + label + ".local.");
    EXPECT_EQ(record.port, 40123);
    EXPECT_EQ(record.txt,
              (std::vector<TxtEntry>{
                  {"id", kOwnId}, {"name", row.announced}, {"os", "linux"}, {"version", "0.2.0"}}));
  }
}

TEST(DiscoveryStart, AnnouncesTheBoundPortUnderAFreshLabelAndBrowses) {
  Running run;
  const auto records = run.fake().registrations();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  // The label is everything after "0123456789abcdef-", that is, from the 17th character on.
  const std::string label = record.instance.substr(17);
  EXPECT_EQ(record.instance.substr(0, 17), "0123456789abcdef-");
  EXPECT_EQ(label.size(), 32u);
  // The label holds only lowercase hex digits.
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos) << label;
  // The registered record is exactly what service() builds for the own device, its port and that
  // label.
  EXPECT_EQ(record, discovery::service({kOwnId, "Own desk", "linux"}, 40123, label));
  // The responder was made for the record's host name.
  EXPECT_EQ(run.fake().host_name, record.host);
  EXPECT_EQ(run.fake().browsed(), "_tavorin._tcp.local.");

  // Another start makes another label.
  Running again;
  // A second start draws a new label, so the instance names differ.
  EXPECT_NE(again.fake().registrations().at(0).instance, record.instance);
}

TEST(DiscoveryStart, EveryRefusalEndsStartWithTheContextOnceAndDropsTheResponder) {
  struct Row {
    const char* what;
    std::function<void(FakeMaker&)> arrange;
    const char* cause;
  };
  // Each row makes a different step fail: creating the responder, registering the record, or
  // browsing.
  const std::vector<Row> table = {
      {"responder not created", [](FakeMaker& m) { m.refuse = true; }, "port 5353 is taken"},
      {"record refused",
       [](FakeMaker& m) { m.prepare = [](FakeResponder& f) { f.fail_next_registers(1); }; },
       "record refused"},
      {"browser refused",
       [](FakeMaker& m) { m.prepare = [](FakeResponder& f) { f.refuse_browse(); }; },
       "browser refused"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    Fixture fx;
    FakeMaker maker;
    row.arrange(maker);
    try {
      fx.runtime.run(discovery::start(fx.state, maker.maker()));
      ADD_FAILURE() << "start succeeded";
    } catch (const tavorin::Error& e) {
      // The error chain holds the start-up context once, then the failing step's own cause.
      EXPECT_EQ(e.chain(),
                (std::vector<std::string>{std::string(discovery::kStartupFailure), row.cause}));
    }
    EXPECT_TRUE(maker.made.expired()) << "the responder outlived the failed start";
  }
}

TEST(DiscoveryLoop, ResolvedInstancesBecomeObservationsOrAreIgnored) {
  Running run;
  const std::string valid = device_id(1);
  struct Row {
    const char* what;
    Resolved event;
    std::optional<Observation> expected;  // last_seen is checked apart
  };
  // Builds the expected observation with last_seen 0; the loop's value is checked against the time
  // window and then zeroed before comparing.
  const auto seen = [](std::string id, std::string name, std::string platform,
                       std::vector<std::string> addresses, uint16_t port) {
    return Observation{{std::move(id), std::move(name), std::move(platform)},
                       std::move(addresses),
                       port,
                       true,
                       false,
                       0};
  };
  const auto txt = [](std::string id) {
    return std::vector<std::string>{"id=" + id, "name=Laptop", "os=linux", "version=0.2.0"};
  };
  // Rejected rows (a missing id, an id of 63 characters or in upper case, the own id, port 0, or
  // only a public or IPv6 address) change nothing. Addresses in 10/8, 172.16/12, 192.168/16 and
  // 169.254/16 are kept.
  const std::vector<Row> table = {
      {"no id", {"a", {addr("10.0.0.2")}, 4000, {"name=Laptop", "os=linux"}}, std::nullopt},
      {"63 digits", {"b", {addr("10.0.0.2")}, 4000, txt(valid.substr(1))}, std::nullopt},
      {"upper case",
       {"c", {addr("10.0.0.2")}, 4000, txt("ABCDEF" + valid.substr(6))},
       std::nullopt},
      {"the own id", {"d", {addr("10.0.0.2")}, 4000, txt(kOwnId)}, std::nullopt},
      {"only a public address", {"e", {addr("8.8.8.8")}, 4000, txt(device_id(2))}, std::nullopt},
      {"only IPv6",
       {"f", {addr("fe80::1"), addr("fd00::2")}, 4000, txt(device_id(3))},
       std::nullopt},
      {"port 0", {"g", {addr("10.0.0.2")}, 0, txt(device_id(4))}, std::nullopt},
      {"no name and no os",
       {"h", {addr("192.168.1.7")}, 4001, {"id=" + device_id(5)}},
       seen(device_id(5), "Tavorin device", "unknown", {"192.168.1.7"}, 4001)},
      {"a 100-character name and a 40-character os",
       {"i",
        {addr("172.16.0.9")},
        4002,
        {"id=" + device_id(6), "name=" + std::string(100, 'n'), "os=" + std::string(40, 'o')}},
       seen(device_id(6), std::string(80, 'n'), std::string(32, 'o'), {"172.16.0.9"}, 4002)},
      {"invalid UTF-8 in name and os",
       {"j",
        {addr("10.1.1.1")},
        4003,
        {"id=" + device_id(7), "name=" + std::string(79, 'a') + "\xE2\x82zz", "os=lin\xFFux"}},
       seen(device_id(7), std::string(79, 'a') + "\xEF\xBF\xBD", "lin\xEF\xBF\xBDux", {"10.1.1.1"},
            4003)},
      {"only the local IPv4 address is kept",
       {"k", {addr("10.1.2.3"), addr("8.8.8.8"), addr("fe80::1")}, 4004, txt(device_id(8))},
       seen(device_id(8), "Laptop", "linux", {"10.1.2.3"}, 4004)},
      {"keys without case, the first occurrence counts",
       {"l",
        {addr("169.254.3.4")},
        4005,
        {"ID=" + device_id(9), "Name=First", "name=Second", "os", "os=ignored"}},
       seen(device_id(9), "First", "unknown", {"169.254.3.4"}, 4005)},
  };
  // The accepted rows show the defaults "Tavorin device" and "unknown", a name cut to 80 and an os
  // to 32 characters, and bad UTF-8 replaced by U+FFFD. 79 a's, a cut-off sequence and "zz" become
  // 79 a's, U+FFFD and zz, and the 80-character cut keeps the replacement character. Keys match
  // without case, and a bare "os" counts as the first os entry, so "os=ignored" is not used.
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    const auto before = run.observed();
    const int64_t t0 = protocol::now_ms();
    // An accepted row causes one notice; a rejected row causes none.
    run.expect_notices(row.event, row.expected ? 1 : 0);
    auto after = run.observed();
    if (!row.expected) {
      EXPECT_EQ(after, before);
      continue;
    }
    auto it = after.find(row.expected->device.id);
    ASSERT_NE(it, after.end());
    Observation got = it->second;
    // last_seen is a protocol::now_ms() time taken while the event was handled.
    EXPECT_GE(got.last_seen, t0);
    EXPECT_LE(got.last_seen, protocol::now_ms());
    got.last_seen = 0;
    EXPECT_EQ(got, *row.expected);
  }
}

TEST(DiscoveryLoop, RemovedInstancesTakeTheirObservationAwayOnce) {
  Running run;
  const std::string id = device_id(20);
  const std::vector<std::string> txt = {"id=" + id};
  // Removing an instance that was never resolved changes nothing.
  run.expect_notices(Removed{"never-resolved"}, 0);
  run.expect_notices(Resolved{"old", {addr("10.0.0.5")}, 4000, txt}, 1);
  // The device restarted under a new instance name; the old one's goodbye comes late.
  run.expect_notices(Resolved{"new", {addr("10.0.0.6")}, 4000, txt}, 1);
  // The late goodbye of "old" is ignored, since the device's observation now belongs to "new".
  run.expect_notices(Removed{"old"}, 0);
  ASSERT_TRUE(run.observed().contains(id));
  EXPECT_EQ(run.observed().at(id).addresses, std::vector<std::string>{"10.0.0.6"});
  // The goodbye of the current instance removes the device, with one notice.
  run.expect_notices(Removed{"new"}, 1);
  EXPECT_FALSE(run.observed().contains(id));
  // A repeated goodbye finds nothing and sends nothing.
  run.expect_notices(Removed{"new"}, 0);
}

Observation observation_of(const std::string& id, uint16_t port) {
  return Observation{{id, "Laptop", "linux"}, {"10.0.0.2"}, port, true, false, 1};
}

TEST(DiscoveryMaps, RecordAndRemoveKeepTheMapsInStep) {
  using discovery::InstanceMap;
  using discovery::Observations;
  const std::string a = device_id(1), b = device_id(2);
  {
    SCOPED_TRACE("an instance name already mapped to another device");
    InstanceMap instances;
    Observations observations;
    EXPECT_TRUE(discovery::record_observation(instances, observations, "x", observation_of(a, 1)));
    // Instance "x" already maps to device a, so recording b under it fails, and neither map
    // changes.
    EXPECT_FALSE(discovery::record_observation(instances, observations, "x", observation_of(b, 2)));
    EXPECT_EQ(instances, (InstanceMap{{"x", a}}));
    EXPECT_EQ(observations, (Observations{{a, observation_of(a, 1)}}));
  }
  {
    SCOPED_TRACE("a --peer observation is replaced, then removed with its instance");
    InstanceMap instances;
    Observations observations{
        {a, Observation{{a, "Device 01234567", "unknown"}, {"10.0.0.9"}, 9, true, false, 1}}};
    // a's observation has no instance mapping, so removing "x" returns false and keeps it.
    EXPECT_FALSE(discovery::remove_observation(instances, observations, "x"));
    EXPECT_EQ(observations.size(), 1u) << "an observation made elsewhere is never removed here";
    // Recording under "x" replaces the observation and maps "x" to a, so the removal below takes
    // both.
    EXPECT_TRUE(discovery::record_observation(instances, observations, "x", observation_of(a, 3)));
    EXPECT_EQ(observations.at(a), observation_of(a, 3));
    EXPECT_TRUE(discovery::remove_observation(instances, observations, "x"));
    EXPECT_TRUE(observations.empty());
    EXPECT_TRUE(instances.empty());
  }
  {
    SCOPED_TRACE("an instance whose observation another source removed");
    InstanceMap instances{{"x", a}};
    Observations observations;
    // The mapping alone is dropped, and the call still reports true.
    EXPECT_TRUE(discovery::remove_observation(instances, observations, "x"));
    EXPECT_TRUE(instances.empty());
  }
}

TEST(DiscoveryMaps, PastTheCapNewDevicesAreIgnoredWhileKnownOnesUpdate) {
  discovery::InstanceMap instances;
  discovery::Observations observations;
  // Fills the cap: 256 devices, each under its own instance name.
  for (unsigned i = 0; i < 256; ++i) {
    ASSERT_TRUE(discovery::record_observation(instances, observations, "i" + std::to_string(i),
                                              observation_of(device_id(i), 1)));
  }
  const std::string newcomer = device_id(256);
  // A 257th device is refused, and neither map grows.
  EXPECT_FALSE(
      discovery::record_observation(instances, observations, "i256", observation_of(newcomer, 1)));
  EXPECT_FALSE(observations.contains(newcomer));
  EXPECT_FALSE(instances.contains("i256"));
  // Known devices still update, under the same or a new instance name.
  EXPECT_TRUE(discovery::record_observation(instances, observations, "i7",
                                            observation_of(device_id(7), 2)));
  // Device 8 under a new instance name: its observation updates and the old name "i8" is dropped,
  // so both maps stay at 256.
  EXPECT_TRUE(discovery::record_observation(instances, observations, "i8-restarted",
                                            observation_of(device_id(8), 2)));
  EXPECT_EQ(observations.at(device_id(8)).port, 2);
  EXPECT_FALSE(instances.contains("i8"));
  EXPECT_EQ(observations.size(), 256u);
  EXPECT_EQ(instances.size(), 256u);

  // Removing one device frees a slot for the newcomer.
  EXPECT_TRUE(discovery::remove_observation(instances, observations, "i3"));
  EXPECT_TRUE(
      discovery::record_observation(instances, observations, "i256", observation_of(newcomer, 1)));
  EXPECT_EQ(observations.size(), 256u);

  // The instance map has a cap of its own, for instances whose observations are gone.
  discovery::Observations few;
  // With no observations at all, the instance map's 256 entries still refuse an instance for a
  // device it does not know.
  EXPECT_FALSE(
      discovery::record_observation(instances, few, "i999", observation_of(device_id(999), 1)));
  // Device 9 is already in the instance map, so its new name takes the place of "i9", the map does
  // not grow, and the call succeeds.
  EXPECT_TRUE(
      discovery::record_observation(instances, few, "i9-again", observation_of(device_id(9), 1)));
}

TEST(DiscoveryLoop, TickAnnouncesARenameOnceUnderTheSameInstanceAndRetriesFailures) {
  Running run;
  auto wait_ticks = [] { std::this_thread::sleep_for(150ms); };  // several 20 ms ticks
  const auto first = run.fake().registrations().at(0);

  // The platform alone is never re-announced.
  run.fx.runtime.run(runtime::test::task([&]() -> boost::asio::awaitable<void> {
    auto device = co_await run.fx.state->device.write();
    device->platform = "macos";
  }));
  wait_ticks();
  // A platform change alone causes no new registration.
  EXPECT_EQ(run.fake().registrations().size(), 1u);

  // Changes the name through a write of the shared device state, run on the runtime.
  const auto rename = [&](std::string name) {
    run.fx.runtime.run(runtime::test::task([&]() -> boost::asio::awaitable<void> {
      auto device = co_await run.fx.state->device.write();
      device->name = name;
    }));
  };
  rename("Renamed desk");
  // The rename leads to exactly one further registration.
  ASSERT_TRUE(eventually([&] { return run.fake().registrations().size() == 2; }));
  wait_ticks();
  auto records = run.fake().registrations();
  ASSERT_EQ(records.size(), 2u) << "a rename is announced once";
  // The rename keeps the same instance and host, and the earlier platform change goes out with the
  // new name.
  EXPECT_EQ(records[1].instance, first.instance);
  EXPECT_EQ(records[1].host, first.host);
  EXPECT_EQ(records[1].txt.at(1), (TxtEntry{"name", "Renamed desk"}));
  EXPECT_EQ(records[1].txt.at(2), (TxtEntry{"os", "macos"}));

  // The next two registrations fail; the third name must still arrive, which takes a retry on a
  // later tick.
  run.fake().fail_next_registers(2);
  rename("Third name");
  ASSERT_TRUE(eventually([&] { return run.fake().registrations().size() == 3; }))
      << "a failed re-registration is not retried";
  EXPECT_EQ(run.fake().registrations()[2].txt.at(1), (TxtEntry{"name", "Third name"}));
}

TEST(DiscoveryLoop, EndsWhenTheBrowseChannelCloses) {
  Running run;
  // The weak pointer watches the responder without keeping it alive.
  std::weak_ptr<discovery::Responder> responder = run.handle;
  // Shutting down closes the browse channel, after which the loop must let go of the responder;
  // handle is dropped too, so only the loop could still hold it.
  auto reply = run.handle->shutdown();
  run.handle.reset();
  ASSERT_TRUE(eventually([&] { return responder.expired(); }))
      << "the loop still holds the responder";
}

// The responder posts from a thread of its own while the loop runs on the runtime.
TEST(DiscoveryLoop, EventsPostedFromAnotherThreadArriveInOrder) {
  Running run;
  // Posts 60 Resolved events from another thread, with a Removed after each even one, so 30
  // odd-numbered devices remain.
  std::thread responder_thread([&] {
    for (unsigned i = 100; i < 160; ++i) {
      run.fake().post(
          Resolved{"n" + std::to_string(i), {addr("10.2.0.1")}, 4000, {"id=" + device_id(i)}});
      if (i % 2 == 0) run.fake().post(Removed{"n" + std::to_string(i)});
    }
  });
  responder_thread.join();
  // Joining first and then settling means every posted event was handled before the check.
  run.settle(Removed{"nothing"});
  const auto observed = run.observed();
  EXPECT_EQ(observed.size(), 30u);
  for (unsigned i = 100; i < 160; ++i) EXPECT_EQ(observed.contains(device_id(i)), i % 2 == 1) << i;
}

// A responder's stop may finish after the runtime is gone (its wait has a limit):
// closing and dropping the queue then must not touch the runtime, even with a
// feeding task left suspended on a full channel.
TEST(EventQueue, ClosesAndGoesAfterItsRuntime) {
  std::unique_ptr<discovery::EventQueue> queue;
  {
    runtime::test::Runtime rt;
    // A channel of one: the first push fills it, and the next two wait in the queue with the
    // feeding task suspended.
    auto [sender, receiver] = runtime::make_channel<discovery::Event>(1);
    queue = std::make_unique<discovery::EventQueue>(rt.executor(), std::move(sender));
    queue->push(Removed{"first"});
    queue->push(Removed{"second"});
    queue->push(Removed{"third"});
    // Receiving one event shows that the queue fed the channel in push order.
    auto first = rt.run(
        runtime::test::task([&]() -> boost::asio::awaitable<std::optional<discovery::Event>> {
          co_return co_await receiver.recv();
        }));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Removed>(*first).instance, "first");
  }
  // rt has been destroyed here; close and destruction must not use its executor.
  queue->close();
  queue.reset();
}

// Whoever pushes, the events reach the loop in order, and the push returns at
// once: from the responder's own thread, and from the context's threads, where
// avahi reports what it already knows while browse() holds its poll lock. A
// push that started the feeding task there, under the queue's lock, ran its
// first step inline, and that step took the same lock.
TEST(EventQueue, APushFromAnyThreadReturnsAndItsEventsArriveInOrder) {
  enum class From { own_thread, context_handler, strand_under_callers_lock };
  struct Row {
    const char* what;
    From from;
    std::size_t capacity;  // of the loop's channel
  };
  const Row table[] = {
      {"the responder's own thread", From::own_thread, 64},
      {"a handler on the context's threads", From::context_handler, 64},
      {"a task on a strand holding a lock of its own", From::strand_under_callers_lock, 64},
      {"a handler, with the loop behind on a channel of one", From::context_handler, 1},
  };
  constexpr int kEvents = 8;
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    runtime::test::Wedgeable rt;
    struct Held {
      Held(const boost::asio::any_io_executor& ex, std::size_t capacity)
          : channel(runtime::make_channel<discovery::Event>(capacity)),
            queue(ex, std::move(channel.first)) {}
      // Declared before queue, so queue takes the sender of a channel that is already built.
      std::pair<runtime::Sender<discovery::Event>, runtime::Receiver<discovery::Event>> channel;
      discovery::EventQueue queue;
      std::mutex callers_lock;
      std::promise<void> pushed;
    };
    auto& held = rt.keep(std::make_shared<Held>(rt.executor(), row.capacity));
    const auto push_all = [&held] {
      for (int i = 0; i < kEvents; ++i) held.queue.push(Removed{"n" + std::to_string(i)});
      // The promise is set only after all kEvents pushes have returned.
      held.pushed.set_value();
    };
    std::thread own;
    switch (row.from) {
      case From::own_thread:
        own = std::thread(push_all);
        break;
      case From::context_handler:
        boost::asio::post(rt.io(), push_all);
        break;
      case From::strand_under_callers_lock:
        // A strand handler that holds a lock of its own while it pushes.
        boost::asio::post(boost::asio::make_strand(rt.io()), [&held, push_all] {
          std::lock_guard lock(held.callers_lock);
          push_all();
        });
        break;
    }
    auto pushed = held.pushed.get_future();
    // Each wait is bounded to 5 seconds, so a wedged pushing thread fails the row rather than
    // hanging the test.
    const bool returned = rt.ready_within(pushed, 5s);
    // A wedged own thread is detached, so the row can fail instead of blocking on join.
    if (own.joinable()) returned ? own.join() : own.detach();
    ASSERT_TRUE(returned) << "a push never returned: its thread is wedged";
    // Reads kEvents events on the context; a closed channel ends the read early.
    auto received = boost::asio::co_spawn(
        rt.io(), runtime::test::task([&held]() -> boost::asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> names;
          for (int i = 0; i < kEvents; ++i) {
            auto event = co_await held.channel.second.recv();
            if (!event) break;
            names.push_back(std::get<Removed>(*event).instance);
          }
          co_return names;
        }),
        boost::asio::use_future);
    ASSERT_TRUE(rt.ready_within(received, 5s)) << "the events never arrived";
    std::vector<std::string> expected;
    for (int i = 0; i < kEvents; ++i) expected.push_back("n" + std::to_string(i));
    // Events arrive in push order, whichever thread pushed them.
    EXPECT_EQ(received.get(), expected);
  }
}

}  // namespace
