// The avahi-core responder for real, only inside network namespaces made here.
#include "agent/discovery/avahi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/discovery/discovery.hpp"
#include "netns.hpp"
#include "probe.hpp"
#include "protocol/error.hpp"
#include "runtime/support.hpp"
#include "runtime/timeout.hpp"

namespace {

using namespace std::chrono_literals;
using discovery::Event;
using discovery::Removed;
using discovery::Resolved;
using discovery::ServiceRecord;
using discovery_test::next_event;
using runtime::test::Runtime;
using runtime::test::task;

// Two distinct ids of 64 characters: 16 letters, then 48 digits.
const std::string kIdA = "aaaaaaaaaaaaaaaa" + std::string(48, '1');
const std::string kIdB = "bbbbbbbbbbbbbbbb" + std::string(48, '2');
// 32 lowercase hex characters, the label form that start() generates.
const std::string kLabel = "0123456789abcdef0123456789abcdef";

// Each descriptor from 3 to 1023 that is open, found by F_GETFD succeeding.
std::set<int> descriptors() {
  std::set<int> fds;
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  return fds;
}

TEST(AvahiResponder, TxtLeavesInRecordOrder) {
  const ServiceRecord record = discovery::service({kIdA, "Desk", "linux"}, 4242, kLabel);
  const std::string id = "id=" + kIdA;
  // Each TXT entry goes out as a length byte followed by key=value, in the record's order:
  // "name=Desk" is 9 bytes, "os=linux" is 8 and "version=0.2.0" is 13.
  EXPECT_EQ(discovery::txt_wire(record), std::string(1, char(id.size())) + id + "\x09name=Desk" +
                                             "\x08os=linux" + "\x0dversion=0.2.0");
}

TEST(AvahiResponder, AnnouncesUpdatesAndWithdrawsAcrossAVethPair) {
  DISCOVERY_NETNS_PAIR(pair);
  Runtime rt;
  const ServiceRecord record = discovery::service({kIdA, "Desk", "linux"}, 4242, kLabel);
  // The instance's full DNS-SD name, as the Resolved and Removed events carry it.
  const std::string instance = record.instance + "._tavorin._tcp.local";

  const std::set<int> before = descriptors();
  auto a =
      pair.in(pair.a, [&] { return discovery::make_avahi_responder(rt.executor(), record.host); });
  // Any descriptor the responder opened must carry FD_CLOEXEC.
  for (int fd : descriptors()) {
    if (!before.contains(fd)) {
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
  }
  a->register_service(record);
  // A second responder, in namespace b, does the browsing.
  auto b = pair.in(pair.b, [&] {
    return discovery::make_avahi_responder(rt.executor(), "tavorin-bbbbbbbbbbbbbbbb-probe.local.");
  });
  auto events = b->browse(discovery::kServiceType);

  const auto is_a = [&](const Resolved& r) { return r.instance == instance; };
  // Allows up to 15 seconds for the first resolution across the veth pair.
  auto seen = next_event<Resolved>(rt, events, is_a, 15s);
  ASSERT_TRUE(seen) << "the other namespace never resolved the instance";
  EXPECT_EQ(seen->addresses, std::vector<boost::asio::ip::address>{
                                 boost::asio::ip::make_address(pair.address(pair.a))});
  EXPECT_EQ(seen->port, 4242);
  EXPECT_EQ(seen->txt,
            (std::vector<std::string>{"id=" + kIdA, "name=Desk", "os=linux", "version=0.2.0"}));

  // A rename changes the TXT of the same instance.
  a->register_service(discovery::service({kIdA, "Renamed", "linux"}, 4242, kLabel));
  // txt.at(1) is the name entry, given record order.
  auto renamed = next_event<Resolved>(
      rt, events, [&](const Resolved& r) { return is_a(r) && r.txt.at(1) == "name=Renamed"; }, 10s);
  ASSERT_TRUE(renamed) << "the rename never reached the other side";

  // The goodbye reaches the other side at once.
  auto stopped = a->shutdown();
  const auto asked = std::chrono::steady_clock::now();
  // A second shutdown of the same responder throws.
  EXPECT_THROW(a->shutdown(), tavorin::Error);
  auto gone = next_event<Removed>(
      rt, events, [&](const Removed& r) { return r.instance == instance; }, 5s);
  ASSERT_TRUE(gone);
  // The goodbye must reach b within 2 seconds of the first shutdown.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // The outer optional is empty on a time-out after 3 seconds; the inner one is empty when the
  // stop channel closed without a status.
  auto reply = rt.run(
      task([&]() -> boost::asio::awaitable<std::optional<std::optional<discovery::Stopped>>> {
        co_return co_await runtime::with_timeout(3s, stopped.recv());
      }));
  ASSERT_TRUE(reply && *reply) << "no status reply";
  EXPECT_EQ((*reply)->error, "");

  // After its shutdown the browse channel closes.
  auto b_stopped = b->shutdown();
  // Once b is shut down, nothing more is resolved within 5 seconds, and its browse channel is
  // closed.
  EXPECT_FALSE(next_event<Resolved>(
      rt, events, [](const Resolved&) { return true; }, 5s));
  EXPECT_TRUE(events.is_closed());
}

TEST(AvahiResponder, PortHeldExclusivelyIsRefusedAtCreation) {
  DISCOVERY_NETNS_PAIR(pair);
  Runtime rt;
  // Binds port 5353 exclusively in namespace a and keeps the descriptor until it is closed below.
  const int held = pair.in(pair.a, discovery_test::hold_mdns_port);
  try {
    pair.in(pair.a, [&] {
      return discovery::make_avahi_responder(rt.executor(), "tavorin-x-held.local.");
    });
    // Reached only when creation did not throw.
    ADD_FAILURE() << "the responder started beside an exclusive holder of port 5353";
  } catch (const tavorin::Error& e) {
    EXPECT_FALSE(e.message().empty());
  }
  ::close(held);
  // Once the holder closes, a responder in the same namespace starts.
  auto responder = pair.in(pair.a, [&] {
    return discovery::make_avahi_responder(rt.executor(), "tavorin-x-free.local.");
  });
  EXPECT_NE(responder, nullptr);
}

}  // namespace
