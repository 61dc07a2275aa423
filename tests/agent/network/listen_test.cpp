#include "agent/network/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/support.hpp"

namespace network_test {
namespace {

// An attacker on 127.0.0.2 and a peer on 127.0.0.1: one host holds four
// handshakes at most, all hosts together sixteen, and none of them refuses the
// agent's own dials.
TEST(Listen, HandshakesAreBoundedPerAddressAndInAllButNeverRefuseOurDials) {
  LogLines log;
  Agent agent;
  std::vector<std::unique_ptr<SilentClient>> waiting;
  auto hold = [&](const char* source, int n) {
    for (int i = 0; i < n; ++i) {
      waiting.push_back(std::make_unique<SilentClient>(agent.port(), source));
      ASSERT_TRUE(waiting.back()->connected());
    }
  };
  hold("127.0.0.2", 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshake_slots.available() == 12; }));
  SilentClient fifth(agent.port(), "127.0.0.2");
  EXPECT_EQ(fifth.read_until_closed(2s), 0) << "a fifth from one address is closed without a byte";
  {
    RawPeer peer;
    EXPECT_EQ(peer.dial(agent.port()), std::nullopt);
  }
  ASSERT_TRUE(eventually([&] { return agent.state().handshake_slots.available() == 12; }));

  hold("127.0.0.3", 4);
  hold("127.0.0.4", 4);
  hold("127.0.0.5", 4);
  ASSERT_TRUE(eventually([&] { return agent.state().handshake_slots.available() == 0; }));
  for (int i = 0; i < 2; ++i) {
    SilentClient over(agent.port(), "127.0.0.6");
    EXPECT_EQ(over.read_until_closed(2s), 0) << "closed without a byte";
  }
  const std::string id = transport::device_id(transport::keypair().public_key);
  agent.observe(id, {"127.0.0.1"}, 1);
  EXPECT_NE(agent.dial(id), "too many connection handshakes");
  // The log is written by its own thread: the line may land after the refusal.
  const auto warnings = [&] {
    return log.matching({"WARN tavorin_agent::network: peer handshakes at their limit"});
  };
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  ASSERT_EQ(warnings().size(), 1u) << "one warning for the episode";
  EXPECT_THAT(warnings().front(), testing::HasSubstr("addresses=4"));

  // One gives up; its permit goes back and the next connection is served.
  waiting.front()->close();
  ASSERT_TRUE(eventually([&] { return agent.state().handshake_slots.available() == 1; }));
  RawPeer raw;
  EXPECT_EQ(raw.dial(agent.port()), std::nullopt);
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
