#include "agent/network/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/support.hpp"

namespace network_test {
namespace {

// Idle connections from many loopback addresses, each opened again as soon as
// the agent drops it: a polite flood that no per-address count stops.
class Flood {
 public:
  Flood(uint16_t port, const std::vector<std::string>& sources, int per_source) : port_(port) {
    for (const auto& source : sources)
      for (int i = 0; i < per_source; ++i) sockets_.push_back({source, -1});
    for (auto& socket : sockets_) open(socket);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& socket : sockets_) ::close(socket.fd);
  }
  std::uint64_t reopened() const { return reopened_; }

 private:
  struct Socket {
    std::string source;
    int fd;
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
  }
  void run() {
    std::vector<pollfd> polls(sockets_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) polls[i] = {sockets_[i].fd, POLLIN, 0};
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        // Readable means closed: the agent never writes to a silent client.
        ::close(sockets_[i].fd);
        open(sockets_[i]);
        ++reopened_;
      }
    }
  }

  uint16_t port_;
  std::vector<Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

// One try of a paired peer: the handshake, Hello and Ready within `limit`.
bool gets_in(Agent& agent, const transport::KeyPair& keys, const char* source, Millis limit) {
  const auto start = Clock::now();
  RawPeer peer(keys, "paired");
  if (peer.dial(agent.port(), false, source)) return false;
  peer.hello();
  auto hello = peer.receive_control(limit);
  if (!hello || !std::holds_alternative<protocol::Control::Hello>(*hello)) return false;
  peer.ready();
  auto ready = peer.receive_control(limit);
  if (!ready || !std::holds_alternative<protocol::Control::Ready>(*ready)) return false;
  const bool in_time = Clock::now() - start <= limit;
  peer.close();
  // The next try must not meet this session still registered.
  return eventually([&] { return !agent.active_token(peer.id()); }) && in_time;
}

// Attackers on 127.0.0.2-9 keep every place taken with idle connections they
// open again as fast as they are dropped; a paired peer still gets in, from
// another address and from an attacker's own.
TEST(Listen, APairedPeerGetsInThroughIdleConnectionsReopenedFromManyAddresses) {
  Agent agent;
  const transport::KeyPair keys = transport::keypair();
  RawPeer known(keys, "paired");
  trust(agent, known.device(), keys.public_key);
  std::vector<std::string> sources;
  for (int i = 2; i <= 9; ++i) sources.push_back("127.0.0." + std::to_string(i));
  Flood flood(agent.port(), sources, 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshakes.available() == 0; }));
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    int in = 0;
    for (int i = 0; i < 10; ++i) in += gets_in(agent, keys, source, 2s) ? 1 : 0;
    EXPECT_GE(in, 9) << "from " << source;
  }
  EXPECT_GT(flood.reopened(), 0u);
}

// At either cap an idle connection gives its place; the WARN sums what gave
// way, one line at once and one per period after it; our dials are never refused.
TEST(Listen, AtItsCapsTheIdlestHandshakeGivesItsPlace) {
  LogLines log;
  Agent::Options options;
  options.timing.handshake_log = 300ms;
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
