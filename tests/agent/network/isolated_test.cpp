// Tests that change the process itself (its descriptor limit, its network
// namespace) run in a child forked before this process has any thread.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "network/support.hpp"

namespace network_test {
namespace {

constexpr int kSkip = 77;

// Runs `body` in a forked child and returns its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    }
    std::fflush(stderr);
    ::_exit(status);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
}

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

int highest_open_descriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  return highest;
}

#define CHILD_CHECK(condition, code)                                \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #condition); \
      return code;                                                  \
    }                                                               \
  } while (0)

TEST(Isolated, OutOfDescriptorsPausesTheListenerOnce) {
  const int status = in_child([] {
    LogLines log;
    // The first accept fails as if out of descriptors, so that the paths of a
    // pause have run once before descriptors really run out: UBSan's type
    // check needs a pipe for what it has not seen yet, and would report a
    // false fault while none can be had.
    Agent::Options options;
    auto first = std::make_shared<std::atomic<bool>>(true);
    options.accept = [first](int listener, sockaddr* from, socklen_t* length) {
      if (first->exchange(false)) {
        errno = EMFILE;
        return -1;
      }
      return ::accept4(listener, from, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    };
    Agent agent(options);
    const std::size_t listener_only = agent.state().tasks.size();
    {
      SilentClient warm(agent.port());
      CHILD_CHECK(eventually([&] { return agent.state().handshakes.available() == 15; }), 10);
    }
    CHILD_CHECK(eventually([&] { return agent.state().handshakes.available() == 16; }), 11);
    CHILD_CHECK(log.matching({"LAN listener paused"}).size() == 1, 12);
    // The warm-up connection's task gives its place back before it has ended; the
    // rest of its end (its races' cancellation slots going) is checked by UBSan too,
    // which on a busy machine could fall where no descriptor is left.
    CHILD_CHECK(eventually([&] { return agent.state().tasks.size() == listener_only; }), 13);

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Few descriptors to spare, then none at all.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 32);
    CHILD_CHECK(::setrlimit(RLIMIT_NOFILE, &limit) == 0, 2);
    std::vector<int> spare;
    for (int fd; (fd = ::dup(client)) >= 0;) spare.push_back(fd);
    CHILD_CHECK(errno == EMFILE, 3);

    // The connection waits in the backlog; accepting it fails for want of a descriptor.
    const sockaddr_in to = ipv4("127.0.0.1", agent.port());
    CHILD_CHECK(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, 4);
    CHILD_CHECK(eventually([&] {
                  return log.matching({"WARN", "LAN listener paused", "error=Too many open files"})
                             .size() == 2;
                }),
                5);
    // Descriptors come back: the pending connection is accepted at the next try.
    for (int i = 0; i < 8; ++i) {
      ::close(spare.back());
      spare.pop_back();
    }
    CHILD_CHECK(eventually([&] { return agent.state().handshakes.available() == 15; }), 6);
    CHILD_CHECK(log.matching({"LAN listener paused"}).size() == 2, 7);
    for (int fd : spare) ::close(fd);
    ::close(client);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A source address that is not local, made real on the loopback device of a
// network namespace of our own.
TEST(Isolated, ConnectionFromANonLocalSourceIsClosedAtOnce) {
  const int status = in_child([] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return kSkip;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    CHILD_CHECK(::ioctl(control, SIOCGIFFLAGS, &request) == 0, 2);
    request.ifr_flags |= IFF_UP;
    CHILD_CHECK(::ioctl(control, SIOCSIFFLAGS, &request) == 0, 3);
    ifreq alias{};
    std::strcpy(alias.ifr_name, "lo:1");
    const sockaddr_in documentation = ipv4("198.51.100.7", 0);
    std::memcpy(&alias.ifr_addr, &documentation, sizeof documentation);
    CHILD_CHECK(::ioctl(control, SIOCSIFADDR, &alias) == 0, 4);
    ::close(control);

    Agent::Options options;
    options.address = "0.0.0.0";
    Agent agent(options);

    const int outsider = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHILD_CHECK(::bind(outsider, reinterpret_cast<const sockaddr*>(&documentation),
                       sizeof documentation) == 0,
                5);
    const sockaddr_in to = ipv4("198.51.100.7", agent.port());
    CHILD_CHECK(::connect(outsider, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0, 6);
    pollfd p{outsider, POLLIN, 0};
    char byte;
    CHILD_CHECK(::poll(&p, 1, 2000) == 1 && ::read(outsider, &byte, 1) == 0, 7);
    CHILD_CHECK(agent.state().handshakes.available() == 16, 8);

    // The same listener serves a local source.
    const int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in loopback = ipv4("127.0.0.1", agent.port());
    CHILD_CHECK(
        ::connect(local, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) == 0, 9);
    CHILD_CHECK(eventually([&] { return agent.state().handshakes.available() == 15; }), 10);
    ::close(outsider);
    ::close(local);
    return 0;
  });
  if (status == kSkip) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace network_test
