#pragma once
// Two network namespaces joined by one veth pair with private addresses, made for
// one test and removed again on every way out (deleting a namespace deletes its
// end of the pair). Multicast sent inside them never reaches the host's
// interfaces. Tests that need them skip, with the reason, where namespaces cannot
// be made; with CI set they fail instead.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace discovery_test {

class NetnsPair {
 public:
  static constexpr int a = 0;
  static constexpr int b = 1;

  // The pair, or why it cannot be made.
  static std::variant<std::unique_ptr<NetnsPair>, std::string> make() {
    static int counter = 0;
    auto pair = std::unique_ptr<NetnsPair>(new NetnsPair(::getpid(), ++counter));
    if (std::string failed = pair->build(); !failed.empty()) return failed;
    return pair;
  }

  ~NetnsPair() {
    for (const auto& ns : names_) run("ip netns del " + ns + " 2>/dev/null");
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& name(int side) const { return names_[side]; }
  const std::string& link(int side) const { return links_[side]; }
  std::string address(int side) const { return side == a ? "10.213.7.1" : "10.213.7.2"; }

  // The links the namespace holds, by name.
  std::vector<std::string> links(int side) const {
    std::vector<std::string> names;
    std::istringstream lines(output("ip -n " + names_[side] + " -o link show"));
    for (std::string line; std::getline(lines, line);) {
      // "2: tv123a1@if3: <...": the name, without the peer suffix.
      const auto start = line.find(": ") + 2;
      std::string link = line.substr(start, line.find(':', start) - start);
      names.push_back(link.substr(0, link.find('@')));
    }
    return names;
  }

  // Runs `fn` on a thread that has entered the namespace; sockets it opens, and
  // threads it starts, stay in there.
  template <typename F>
  auto in(int side, F fn) -> decltype(fn()) {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<decltype(fn())>, bool, decltype(fn())>> out;
    std::thread thread([&] {
      try {
        enter(side);
        if constexpr (std::is_void_v<decltype(fn())>) {
          fn();
          out.emplace(true);
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<decltype(fn())>) return std::move(*out);
  }

  void enter(int side) const {
    const std::string path = "/var/run/netns/" + names_[side];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + path);
    ::close(fd);
  }

 private:
  NetnsPair(int pid, int n) {
    const std::string tag = std::to_string(pid) + "x" + std::to_string(n);
    names_ = {"tvdisc-" + tag + "-a", "tvdisc-" + tag + "-b"};
    links_ = {"tv" + tag + "a", "tv" + tag + "b"};
  }

  static int run(const std::string& command) { return std::system(command.c_str()); }

  static std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      std::array<char, 512> buf;
      while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
      ::pclose(p);
    }
    return out;
  }

  std::string build() {
    if (::geteuid() != 0) return "network namespaces need root";
    for (int side : {a, b}) {
      if (run("ip netns add " + names_[side] + " 2>/dev/null") != 0)
        return "cannot create network namespace " + names_[side];
    }
    const std::string steps[] = {
        "ip link add " + links_[a] + " type veth peer name " + links_[b],
        "ip link set " + links_[a] + " netns " + names_[a],
        "ip link set " + links_[b] + " netns " + names_[b],
        "ip -n " + names_[a] + " addr add " + address(a) + "/24 dev " + links_[a],
        "ip -n " + names_[b] + " addr add " + address(b) + "/24 dev " + links_[b],
        "ip -n " + names_[a] + " link set lo up",
        "ip -n " + names_[b] + " link set lo up",
        "ip -n " + names_[a] + " link set " + links_[a] + " up",
        "ip -n " + names_[b] + " link set " + links_[b] + " up",
    };
    for (const auto& step : steps) {
      if (run(step + " 2>/dev/null") != 0) {
        // A veth end still on the host goes with its peer's namespace, or here.
        run("ip link del " + links_[a] + " 2>/dev/null");
        return "cannot set up the veth pair: " + step;
      }
    }
    return {};
  }

  std::array<std::string, 2> names_;
  std::array<std::string, 2> links_;
};

}  // namespace discovery_test

// Declares `pair`, a fresh NetnsPair whose namespaces hold only lo and the veth;
// skips the test (fails it under CI) when namespaces cannot be made.
#define DISCOVERY_NETNS_PAIR(pair)                                                  \
  auto pair##_made = ::discovery_test::NetnsPair::make();                           \
  if (auto* why = std::get_if<std::string>(&pair##_made)) {                         \
    if (std::getenv("CI") != nullptr) FAIL() << *why;                               \
    GTEST_SKIP() << "network namespaces unavailable: " << *why;                     \
  }                                                                                 \
  auto& pair = *std::get<0>(pair##_made);                                           \
  for (int side : {::discovery_test::NetnsPair::a, ::discovery_test::NetnsPair::b}) \
    ASSERT_EQ(pair.links(side), (std::vector<std::string>{"lo", pair.link(side)}))  \
        << "the namespace reaches more than its own veth; nothing is sent";
