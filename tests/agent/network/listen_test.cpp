#include "agent/network/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/support.hpp"

namespace network_test {
namespace {

// Connections from many loopback addresses, each opened again as soon as the
// agent drops it: a polite flood that no per-address count stops. Idle ones
// send nothing; secured ones finish the Noise handshake with a fresh key each
// time and then stay silent, as far as a stranger gets for free. Churners
// connect, send the first handshake message (`opening`) or nothing
// (`dropping`), or the first message and read the agent's answer (`answered`),
// close and connect again at once.
class Flood {
 public:
  enum class Kind { idle, secured, opening, dropping, answered };
  Flood(uint16_t port, const std::vector<std::string>& sources, int per_source,
        Kind kind = Kind::idle)
      : port_(port), kind_(kind) {
    for (const auto& source : sources)
      for (int i = 0; i < per_source; ++i) sockets_.emplace_back(source);
    for (auto& socket : sockets_) open(socket);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& socket : sockets_) ::close(socket.fd);
  }
  std::uint64_t reopened() const { return reopened_; }
  std::uint64_t secured() const { return secured_; }

 private:
  enum class Phase { connecting, answering, silent };
  struct Socket {
    explicit Socket(std::string source) : source(std::move(source)) {}
    std::string source;
    int fd = -1;
    Phase phase = Phase::connecting;
    std::unique_ptr<HandshakeBytes> handshake;
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> opening;  // a churner's, sent every time
  };
  void open(Socket& socket) {
    socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, socket.source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    socket.phase = kind_ == Kind::idle ? Phase::silent : Phase::connecting;
    socket.received.clear();
    if (kind_ == Kind::opening && socket.opening.empty())
      socket.opening = HandshakeBytes(transport::keypair()).opening();
  }
  void reopen(Socket& socket) {
    ::close(socket.fd);
    open(socket);
    ++reopened_;
  }
  // One step of a socket that is ready; false when the agent dropped it.
  bool step(Socket& socket, short revents) {
    if (socket.phase == Phase::connecting) {
      if (revents & (POLLERR | POLLHUP)) return false;
      if (kind_ == Kind::dropping) return false;
      if (kind_ == Kind::opening) {
        (void)write(socket, socket.opening);
        return false;
      }
      socket.handshake = std::make_unique<HandshakeBytes>(transport::keypair());
      socket.phase = Phase::answering;
      return write(socket, socket.handshake->opening());
    }
    std::uint8_t buffer[512];
    const ssize_t n = ::read(socket.fd, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    if (socket.phase == Phase::silent) return true;  // the agent's Hello
    socket.received.insert(socket.received.end(), buffer, buffer + n);
    if (socket.received.size() < 2) return true;
    const std::size_t length = (std::size_t{socket.received[0]} << 8) | socket.received[1];
    if (socket.received.size() < 2 + length) return true;
    if (kind_ == Kind::answered) return false;
    socket.phase = Phase::silent;
    ++secured_;
    return write(socket, socket.handshake->answer({socket.received.data() + 2, length}));
  }
  static bool write(const Socket& socket, const std::vector<std::uint8_t>& bytes) {
    return ::send(socket.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void run() {
    std::vector<pollfd> polls(sockets_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        const bool connecting = sockets_[i].phase == Phase::connecting;
        polls[i] = {sockets_[i].fd, static_cast<short>(connecting ? POLLOUT : POLLIN), 0};
      }
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        // Readable when idle means closed: the agent never writes to a silent client.
        if (kind_ == Kind::idle || !step(sockets_[i], polls[i].revents)) reopen(sockets_[i]);
      }
    }
  }

  uint16_t port_;
  Kind kind_;
  std::vector<Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::atomic<std::uint64_t> secured_{0};
  std::thread thread_;
};

// Whether the next record within `limit` is a `Record` (a try may fail).
template <typename Record>
bool next_is(RawPeer& peer, Millis limit) {
  const auto got = peer.receive(limit);
  const auto* control = got.frame ? std::get_if<protocol::Control>(&*got.frame) : nullptr;
  return control && std::holds_alternative<Record>(*control);
}

// One try of a paired peer: the handshake, Hello and Ready within `limit`.
bool gets_in(Agent& agent, const transport::KeyPair& keys, const char* source, Millis limit) {
  const auto start = Clock::now();
  RawPeer peer(keys, "paired");
  if (peer.dial(agent.port(), false, source)) return false;
  peer.hello();
  if (!next_is<protocol::Control::Hello>(peer, limit)) return false;
  peer.ready();
  if (!next_is<protocol::Control::Ready>(peer, limit)) return false;
  const bool in_time = Clock::now() - start <= limit;
  peer.close();
  // The next try must not meet this session still registered.
  return eventually([&] { return !agent.active_token(peer.id()); }) && in_time;
}

bool listed(Agent& agent, const std::string& id) {
  return agent.state().pairings.with_read([&](const auto& map) {
    return std::ranges::any_of(map, [&](const auto& entry) { return entry.second.peer_id == id; });
  });
}

// One try of a paired device through a link of `round_trip`: true when the
// agent registered its session within 2 s.
bool ready_in_time(Agent& agent, const transport::KeyPair& keys, Millis round_trip) {
  const auto start = Clock::now();
  const std::string id = transport::device_id(keys.public_key);
  bool ready = false;
  {
    Stranger device(agent.port(), "127.0.0.1", Stranger::Step::ready, keys, round_trip);
    ready = device.reached() && eventually([&] { return agent.active_token(id).has_value(); }, 2s);
  }
  // The next try must not meet this session still registered.
  return eventually([&] { return !agent.active_token(id); }) && ready && Clock::now() - start <= 2s;
}

// One try of a device nobody knows through a link of `round_trip`: true when
// the agent listed its pairing request within 5 s.
bool listed_in_time(Agent& agent, Millis round_trip) {
  const auto start = Clock::now();
  const transport::KeyPair keys = transport::keypair();
  const std::string id = transport::device_id(keys.public_key);
  // An address of its own each time: an abandoned request costs its address
  // a wait before its next.
  static int tries = 0;
  const std::string from = "127.0.1." + std::to_string(1 + tries++ % 250);
  bool shown = false;
  {
    Stranger device(agent.port(), from.c_str(), Stranger::Step::listed, keys, round_trip);
    shown = device.reached() && eventually([&] { return listed(agent, id); }, 5s);
  }
  // Abandoned with its connection: the next try must find the pairing permits free.
  return eventually([&] { return !listed(agent, id); }) && shown && Clock::now() - start <= 5s;
}

std::vector<std::string> loopback_sources(int first, int count) {
  std::vector<std::string> sources;
  for (int i = first; i < first + count; ++i) sources.push_back("127.0.0." + std::to_string(i));
  return sources;
}

// Silent connections holding every place: 4 from each of `sources`.
std::vector<std::unique_ptr<SilentClient>> hold_places(Agent& agent,
                                                       const std::vector<std::string>& sources) {
  std::vector<std::unique_ptr<SilentClient>> held;
  for (const auto& source : sources)
    for (int i = 0; i < 4; ++i)
      held.push_back(std::make_unique<SilentClient>(agent.port(), source.c_str()));
  return held;
}

// Places shielded for longer than a test runs: nothing passes a grace.
Agent::Options patient() {
  Agent::Options options;
  options.timing.handshake_grace = 20s;
  options.timing.handshake = 30s;
  return options;
}

// Every place taken by silent connections from 127.0.0.2-5 within their
// grace, and a paired device that has yet to dial.
struct AtTheCap {
  Agent agent{patient()};
  transport::KeyPair keys = transport::keypair();
  RawPeer device{keys, "paired"};
  std::vector<std::unique_ptr<SilentClient>> held;
  AtTheCap() {
    trust(agent, device.device(), keys.public_key);
    held = hold_places(agent, loopback_sources(2, 4));
  }
  bool full() {
    return eventually([&] { return agent.state().handshakes.available() == 0; });
  }
};

// The agent takes every connection off its queue at once, also while every
// place is taken and none may be taken yet: they wait in their addresses'
// lines, not in the kernel's first-come backlog.
TEST(Listen, TheQueueIsDrainedWhileEveryPlaceIsTaken) {
  Agent agent(patient());
  const auto held = hold_places(agent, loopback_sources(2, 4));
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 0; }));
  std::vector<std::unique_ptr<SilentClient>> queued;
  for (const auto& source : loopback_sources(6, 4))
    for (int i = 0; i < 10; ++i)
      queued.push_back(std::make_unique<SilentClient>(agent.port(), source.c_str()));
  EXPECT_TRUE(eventually([&] { return listener_counts(agent.port()).queued == 0; }))
      << listener_counts(agent.port()).queued << " still queued";
  EXPECT_TRUE(eventually([&] { return agent.state().handshakes.waiting() == 40; }));
  for (auto& client : queued) EXPECT_EQ(client->read_until_closed(0ms), -1) << "still open";
}

// A place that comes free goes to the lines in turn, one address after
// another: a paired device that came after a dozen connections from another
// address is admitted with the second place, not the thirteenth.
TEST(Listen, TheLinesAreServedInTurn) {
  AtTheCap cap;
  ASSERT_TRUE(cap.full());
  auto& [agent, keys, device, held] = cap;
  std::vector<std::unique_ptr<SilentClient>> before;
  for (int i = 0; i < 12; ++i)
    before.push_back(std::make_unique<SilentClient>(agent.port(), "127.0.0.6"));
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.waiting() == 12; }));
  auto dialled = std::async(std::launch::async, [&] {
    if (device.dial(agent.port(), false, "127.0.0.1")) return false;
    device.establish();
    return true;
  });
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.waiting() == 13; }));
  held[0]->close();
  held[1]->close();
  EXPECT_TRUE(eventually([&] { return agent.active_token(device.id()).has_value(); }, 2s));
  EXPECT_TRUE(dialled.get());
}

// Within its grace a place is not taken for any newcomer, of another address
// or its own: both wait in their lines, and the device of a holder's own
// address gets in once one of that address's places is given back.
TEST(Listen, AGraceShieldsAPlaceFromEveryNewcomer) {
  AtTheCap cap;
  ASSERT_TRUE(cap.full());
  auto& [agent, keys, device, held] = cap;

  SilentClient elsewhere(agent.port(), "127.0.0.9");
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.waiting() == 1; }));
  auto dialled = std::async(std::launch::async, [&] {
    if (device.dial(agent.port(), false, "127.0.0.2")) return false;
    device.establish();
    return true;
  });
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.waiting() == 2; }));
  std::this_thread::sleep_for(300ms);
  for (auto& client : held) EXPECT_EQ(client->read_until_closed(0ms), -1) << "shielded";
  EXPECT_EQ(agent.state().handshakes.waiting(), 2u);

  held[0]->close();
  held[4]->close();
  EXPECT_TRUE(eventually([&] { return agent.active_token(device.id()).has_value(); }));
  EXPECT_TRUE(dialled.get());
  for (std::size_t i = 1; i < held.size(); ++i) {
    if (i == 4) continue;
    EXPECT_EQ(held[i]->read_until_closed(0ms), -1) << i;
  }
}

// Strangers that churn as fast as they can (connect, the first handshake
// message or nothing, close, connect again), or keep silent connections open
// from the device's own address: a paired device on a slow link still gets in.
// Churners of its own address that read the agent's answer before they close
// are waited on no longer than the device between its messages: its grace,
// not its rank, keeps its place mid-handshake.
TEST(Listen, APairedDeviceGetsInThroughChurn) {
  struct Row {
    const char* what;
    std::vector<std::string> sources;
    int per_source;
    Flood::Kind kind;
  };
  const Row table[] = {
      {"16 kept open from the device's own address", {"127.0.0.1"}, 16, Flood::Kind::idle},
      {"16 addresses, the first message and close", loopback_sources(2, 16), 1,
       Flood::Kind::opening},
      {"4 addresses x 4, connect and close", loopback_sources(2, 4), 4, Flood::Kind::dropping},
      {"16 from the device's own address, the first message, its answer and close",
       {"127.0.0.1"},
       16,
       Flood::Kind::answered},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent agent;
    const transport::KeyPair keys = transport::keypair();
    trust(agent, {transport::device_id(keys.public_key), "paired", "linux"}, keys.public_key);
    Flood flood(agent.port(), row.sources, row.per_source, row.kind);
    ASSERT_TRUE(eventually([&] { return flood.reopened() >= 16; }));
    int ready = 0;
    for (int i = 0; i < 10; ++i) ready += ready_in_time(agent, keys, 40ms) ? 1 : 0;
    EXPECT_GE(ready, 9);
  }
}

// Attackers on 127.0.0.2-9 keep every place taken with idle connections they
// open again as fast as they are dropped; a paired peer still gets in, from
// another address and from an attacker's own.
TEST(Listen, APairedPeerGetsInThroughIdleConnectionsReopenedFromManyAddresses) {
  Agent agent;
  const transport::KeyPair keys = transport::keypair();
  RawPeer known(keys, "paired");
  trust(agent, known.device(), keys.public_key);
  Flood flood(agent.port(), loopback_sources(2, 8), 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 0; }));
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    int in = 0;
    for (int i = 0; i < 10; ++i) in += gets_in(agent, keys, source, 2s) ? 1 : 0;
    EXPECT_GE(in, 9) << "from " << source;
  }
  EXPECT_GT(flood.reopened(), 0u);
}

// Strangers finish the Noise handshake with fresh keys, stay silent until the
// Hello limit and come back at once when dropped. A finished handshake proves
// nothing: a paired device still gets in and a device nobody knows still gets
// its pairing request listed. From 16 addresses, two each (the patient flood),
// every newcomer waits for a place; a device on a slow link is then still
// inside its handshake long after 16 newer strangers could have come at the
// listener's pace, and its one grace covers its way to the listed request. From
// one address, its many connections wait for its own four places beside the
// devices, not in front of them.
TEST(Listen, DevicesGetInThroughStrangersThatFinishNoise) {
  struct Row {
    const char* what;
    int addresses, per_address;
    Millis paired_trip, new_trip;  // round trips of the devices' links
  };
  const Row table[] = {
      {"8 addresses, 4 each", 8, 4, 0ms, 0ms},
      {"16 addresses, 2 each; slow links", 16, 2, 40ms, 100ms},
      // Its four places all within their grace, the rest of one address's
      // connections wait for them, never in front of another address.
      {"1 address, 64 connections", 1, 64, 0ms, 0ms},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent::Options options;
    options.timing.hello = 5s;
    Agent agent(options);
    const transport::KeyPair keys = transport::keypair();
    trust(agent, {transport::device_id(keys.public_key), "paired", "linux"}, keys.public_key);
    Flood flood(agent.port(), loopback_sources(2, row.addresses), row.per_address,
                Flood::Kind::secured);
    const std::size_t held = std::min(16, 4 * row.addresses);
    ASSERT_TRUE(eventually([&] { return agent.state().handshakes.size() == held; }));
    ASSERT_TRUE(eventually([&] { return flood.secured() >= 16; }));
    int ready = 0, listed = 0;
    for (int i = 0; i < 10; ++i) ready += ready_in_time(agent, keys, row.paired_trip) ? 1 : 0;
    for (int i = 0; i < 10; ++i) listed += listed_in_time(agent, row.new_trip) ? 1 : 0;
    EXPECT_GE(ready, 9);
    EXPECT_GE(listed, 9);
    EXPECT_GT(flood.reopened(), 0u);
  }
}

// Every step a party without a credential can hold a place at, against a
// paired device: at the caps the stranger gives its place, before the device's
// idle connection (older than all of them) and to the device's new one.
TEST(Listen, AtTheCapsEveryStepAStrangerReachesGivesWayToAPairedDevice) {
  using Step = Stranger::Step;
  struct Row {
    const char* what;
    Step step;
    int count;  // strangers at that step; the rest of the places only connected
  };
  const Row table[] = {
      {"connected", Step::connected, 15},
      {"spoke: a part of its first message", Step::spoke, 15},
      {"its first handshake message whole", Step::opened, 15},
      {"secured with a key nobody paired", Step::secured, 15},
      // One pairing request per address: each of its own address.
      {"asked to pair and sent its Hello", Step::hello, 15},
      {"sent its pairing commitment", Step::committed, 15},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    Agent::Options options;
    options.timing.handshake = 10s;
    options.timing.hello = 10s;
    options.timing.commitment = 10s;
    Agent agent(options);
    const transport::KeyPair device = transport::keypair(), again = transport::keypair();
    trust(agent, {transport::device_id(device.public_key), "idle", "linux"}, device.public_key);
    trust(agent, {transport::device_id(again.public_key), "again", "linux"}, again.public_key);
    Stranger idle(agent.port(), "127.0.0.1", Step::secured, device);
    ASSERT_TRUE(idle.reached());
    // One address each: no address's share is at its cap.
    std::vector<std::unique_ptr<Stranger>> strangers;
    for (int i = 0; i < 15; ++i) {
      const std::string source = "127.0.0." + std::to_string(2 + i);
      strangers.push_back(std::make_unique<Stranger>(agent.port(), source.c_str(),
                                                     i < row.count ? row.step : Step::connected));
      ASSERT_TRUE(strangers.back()->reached()) << i;
    }
    ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 0; }));

    Stranger newcomer(agent.port(), "127.0.0.30", Step::connected);
    EXPECT_TRUE(strangers[0]->closes(2s)) << "the first stranger gives its place";
    EXPECT_TRUE(gets_in(agent, again, "127.0.0.1", 2s));
    EXPECT_TRUE(strangers[1]->closes(2s)) << "the next stranger gives its place";
    EXPECT_FALSE(idle.closes(100ms)) << "the paired device's idle connection stays";
  }
}

// At either cap an idle connection gives its place; the WARN sums what gave
// way, one line at once and one per period after it; our dials are never refused.
TEST(Listen, AtItsCapsTheIdlestHandshakeGivesItsPlace) {
  LogLines log;
  Agent::Options options;
  options.timing.handshake_log = 300ms;
  // Who gives way, not when: no place keeps a grace here.
  options.timing.handshake_grace = 0ms;
  Agent agent(options);
  std::vector<std::unique_ptr<SilentClient>> waiting;
  auto hold = [&](const char* source, int n) {
    for (int i = 0; i < n; ++i) {
      waiting.push_back(std::make_unique<SilentClient>(agent.port(), source));
      ASSERT_TRUE(waiting.back()->connected());
    }
  };
  auto dropped = [&] {
    std::size_t n = 0;
    for (auto& client : waiting) n += client->read_until_closed(0ms) == 0 ? 1 : 0;
    return n;
  };
  hold("127.0.0.2", 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 12; }));
  EXPECT_TRUE(log.matching({"peer handshakes at their limit"}).empty());
  // A fifth from one address takes the place of that address's oldest.
  hold("127.0.0.2", 1);
  EXPECT_EQ(waiting.front()->read_until_closed(2s), 0) << "closed without a byte";
  EXPECT_EQ(waiting.back()->read_until_closed(100ms), -1);
  EXPECT_EQ(agent.state().handshakes.available(), 12u);

  hold("127.0.0.3", 4);
  hold("127.0.0.4", 4);
  hold("127.0.0.5", 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 0; }));
  EXPECT_EQ(dropped(), 1u);
  hold("127.0.0.6", 2);
  ASSERT_TRUE(eventually([&] { return dropped() == 3; }));
  EXPECT_EQ(waiting.back()->read_until_closed(100ms), -1);
  const std::string id = transport::device_id(transport::keypair().public_key);
  agent.observe(id, {"127.0.0.1"}, 1);
  EXPECT_NE(agent.dial(id), "too many connection handshakes");

  // The first line at once; the other two reclaims summed into one line once
  // the period has passed, with nothing more coming.
  const auto warnings = [&] {
    return log.matching({"WARN tavorin_agent::network: peer handshakes at their limit"});
  };
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_THAT(warnings()[0], testing::HasSubstr("reclaimed=1 refused=0\n"));
  EXPECT_THAT(warnings()[1], testing::HasSubstr("reclaimed=2 refused=0\n"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(log.matching({"handshake place taken by a newer connection"}).size(), 3u);
}

// Accept4 replaced by a script: an errno to fail with, kReal for the real
// call, kUnregistrable for a descriptor the runtime cannot watch.
constexpr int kReal = 0;
constexpr int kUnregistrable = -1;

class ScriptedAccept {
 public:
  explicit ScriptedAccept(std::vector<int> script) : script_(script.begin(), script.end()) {}

  network::AcceptCall call() {
    return [this](int listener, sockaddr* from, socklen_t* length) {
      int step = kReal;
      {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
          step = script_.front();
          script_.pop_front();
        }
      }
      if (step == kReal) return ::accept4(listener, from, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (step == kUnregistrable) {
        // A descriptor number nothing has open: epoll refuses to watch it.
        auto* in = reinterpret_cast<sockaddr_in*>(from);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *length = sizeof *in;
        return 1'000'000;
      }
      errno = step;
      return -1;
    };
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return script_.empty();
  }

 private:
  std::mutex mutex_;
  std::deque<int> script_;
};

TEST(Listen, AcceptFailuresPauseOrGoOnButNeverEndTheLoop) {
  struct Row {
    const char* what;
    std::vector<int> script;
    std::size_t connections;  // each must be served
    std::size_t warnings;     // "LAN listener paused"
  };
  const Row table[] = {
      {"nothing to accept after all", {EAGAIN}, 1, 0},
      {"one pending connection failed",
       {ECONNABORTED, EPROTO, EPERM, EINTR, ENETUNREACH, EHOSTUNREACH, ENETDOWN},
       1,
       0},
      {"one run of shortages", {EMFILE, ENFILE, ENOBUFS, ENOMEM}, 1, 1},
      {"two runs of shortages", {EMFILE, kReal, ENOMEM}, 2, 2},
      {"socket the runtime cannot register", {kUnregistrable}, 1, 1},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    LogLines log;
    ScriptedAccept script(row.script);
    Agent::Options options;
    options.accept = script.call();
    Agent agent(options);
    for (std::size_t i = 0; i < row.connections; ++i) {
      RawPeer raw;
      EXPECT_EQ(raw.dial(agent.port()), std::nullopt) << i;
    }
    EXPECT_TRUE(script.done());
    agent.stop();
    EXPECT_TRUE(eventually([&] {
      return log.matching({"WARN", "tavorin_agent::network: LAN listener paused", "error="})
                 .size() == row.warnings;
    }));
    EXPECT_TRUE(log.matching({"LAN listener failed"}).empty());
  }
}

TEST(Listen, OnlyAFailingListenerEndsTheLoop) {
  struct Row {
    int error;
    const char* message;
  };
  const Row table[] = {
      {EBADF, "Bad file descriptor (os error 9)"},
      {EINVAL, "Invalid argument (os error 22)"},
      {ENOTSOCK, "Socket operation on non-socket (os error 88)"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.message);
    Agent::Options options;
    options.listen = false;
    Agent agent(options);
    boost::asio::ip::tcp::acceptor listener(agent.executor(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    SilentClient pending(listener.local_endpoint().port());
    ScriptedAccept script({EMFILE, row.error});
    const tavorin::Error ended =
        agent.run(network::listen(std::move(listener), agent.shared(), script.call()));
    EXPECT_EQ(ended.message(), row.message);
  }
}

}  // namespace
}  // namespace network_test
