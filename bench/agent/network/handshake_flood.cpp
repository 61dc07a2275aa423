// Strangers at the peer port's caps against a real agent process on loopback:
//
//   handshake_flood <tavorin-agent> <addresses> <per address> [delay ms] [tries] [seconds]
//
// `addresses` x `per address` strangers on 127.0.0.2 and up each finish the
// Noise handshake with a fresh key, stay silent and connect again as soon as
// the agent drops them (at the Hello limit, or when a newcomer takes the
// place). With the flood running, a paired peer dials in `tries` times (10)
// and then a device nobody knows asks to pair `tries` times, both from
// 127.0.0.1 through a relay that holds every byte `delay ms` (0) each way, and
// the connection itself as long, as a Wi-Fi link would (0: no relay). Then the
// flood alone runs `seconds` (30).
//
// Prints each try's time: the paired peer's until the agent's Ready came
// (counted when within 2 s), the new device's until the local API listed its
// pairing request (within 5 s); and over the flood-alone window the agent's
// CPU share and the Noise handshakes the strangers finished a second. At the
// end the WARN lines "peer handshakes at their limit" of the whole run (the
// agent writes what is pending when it stops).
//
// The data directory goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed
// at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_process.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"
#include "transport/noise.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using protocol::Control;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

Bytes with_length(const Bytes& body) {
  Bytes out(2 + body.size());
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

// The strangers: one thread, one poll over every socket. Each connection runs
// the initiator's handshake by hand and then waits for the agent to close it.
class Crowd {
 public:
  Crowd(std::uint16_t port, int addresses, int per_address) : port_(port) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < per_address; ++i)
        strangers_.push_back(std::make_unique<Stranger>("127.0.0." + std::to_string(2 + a)));
    for (auto& s : strangers_) open(*s);
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (auto& s : strangers_) ::close(s->fd);
  }
  std::uint64_t secured() const { return secured_; }

 private:
  struct Stranger {
    explicit Stranger(std::string source) : source(std::move(source)) {}
    std::string source;
    int fd = -1;
    bool connecting = true;
    bool silent = false;
    std::unique_ptr<transport::noise::HandshakeState> noise;
    Bytes received;
  };

  void open(Stranger& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in from = ipv4(s.source, 0);
    const sockaddr_in to = ipv4("127.0.0.1", port_);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    s.connecting = true;
    s.silent = false;
    s.received.clear();
  }

  static bool send(const Stranger& s, const Bytes& bytes) {
    return ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // False when the agent has dropped the connection.
  bool step(Stranger& s, short revents) {
    static constexpr std::uint8_t kPreamble[9] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1', 0};
    if (s.connecting) {
      if (revents & (POLLERR | POLLHUP)) return false;
      s.connecting = false;
      s.noise = std::make_unique<transport::noise::HandshakeState>(
          true, kPreamble, transport::keypair().private_key);
      Bytes opening(std::begin(kPreamble), std::end(kPreamble));
      const Bytes first = with_length(s.noise->write_message({}));
      opening.insert(opening.end(), first.begin(), first.end());
      return send(s, opening);
    }
    std::uint8_t buffer[1024];
    const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    if (s.silent) return true;  // the agent's Hello
    s.received.insert(s.received.end(), buffer, buffer + n);
    if (s.received.size() < 2) return true;
    const std::size_t length = (std::size_t{s.received[0]} << 8) | s.received[1];
    if (s.received.size() < 2 + length) return true;
    s.noise->read_message({s.received.data() + 2, length});
    s.silent = true;
    ++secured_;
    return send(s, with_length(s.noise->write_message({})));
  }

  void run() {
    std::vector<pollfd> polls(strangers_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < strangers_.size(); ++i)
        polls[i] = {strangers_[i]->fd,
                    static_cast<short>(strangers_[i]->connecting ? POLLOUT : POLLIN), 0};
      if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < strangers_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        bool alive = false;
        try {
          alive = step(*strangers_[i], polls[i].revents);
        } catch (const std::exception&) {
        }
        if (alive) continue;
        ::close(strangers_[i]->fd);
        open(*strangers_[i]);
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::unique_ptr<Stranger>> strangers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> secured_{0};
  std::thread thread_;
};

// A TCP relay on 127.0.0.1 to the agent's port that delays each direction by
// `delay`: the connection to the agent is made `delay` after the client's, and
// every byte (and the end of the stream) arrives `delay` after it was read.
class DelayRelay {
 public:
  DelayRelay(std::uint16_t target, std::chrono::milliseconds delay)
      : target_(target), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = ipv4("127.0.0.1", 0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    for (auto& link : links_) link.close();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Chunk {
    Clock::time_point due;
    Bytes bytes;  // empty: the end of the stream
  };
  struct Side {
    int fd = -1;
    std::deque<Chunk> out;  // to be written to `fd`
    bool ended = false;     // read its end
  };
  struct Link {
    Side client, agent;
    Clock::time_point connect_at;
    bool done = false;
    void close() {
      if (client.fd >= 0) ::close(client.fd);
      if (agent.fd >= 0) ::close(agent.fd);
      client.fd = agent.fd = -1;
      done = true;
    }
  };

  // Reads what `from` has and queues it for `to`; false at its end.
  void carry(Side& from, Side& to) {
    std::uint8_t buffer[16384];
    const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      from.ended = true;
      to.out.push_back({Clock::now() + delay_, {}});
      return;
    }
    to.out.push_back({Clock::now() + delay_, Bytes(buffer, buffer + n)});
  }

  // Writes what is due; false once the end of the stream was passed on.
  static bool deliver(Side& side) {
    while (!side.out.empty() && side.out.front().due <= Clock::now()) {
      Chunk& chunk = side.out.front();
      if (chunk.bytes.empty()) return false;
      const ssize_t n =
          ::send(side.fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN;
      chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
      if (!chunk.bytes.empty()) return true;
      side.out.pop_front();
    }
    return true;
  }

  // Connects a link to the agent once its delay has passed; false when it failed.
  bool connect_agent(Link& link) {
    link.agent.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = ipv4("127.0.0.1", target_);
    if (::connect(link.agent.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      return false;
    const int one = 1;
    for (int fd : {link.agent.fd, link.client.fd}) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
  }

  void run() {
    while (!stop_) {
      // Two entries per link, client then agent; -1 where nothing is read.
      std::vector<pollfd> polls{{listener_, POLLIN, 0}};
      Clock::time_point next = Clock::now() + 10ms;
      for (auto& link : links_) {
        const bool open = link.agent.fd >= 0;
        polls.push_back({open && !link.client.ended ? link.client.fd : -1, POLLIN, 0});
        polls.push_back({open && !link.agent.ended ? link.agent.fd : -1, POLLIN, 0});
        if (!open) next = std::min(next, link.connect_at);
        for (const Side* side : {&link.client, &link.agent})
          if (!side->out.empty()) next = std::min(next, side->out.front().due);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long>(0, wait.count())));
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        if (link.agent.fd < 0) {
          if (Clock::now() >= link.connect_at && !connect_agent(link)) link.close();
          continue;
        }
        if (polls[1 + 2 * i].revents) carry(link.client, link.agent);
        if (polls[2 + 2 * i].revents) carry(link.agent, link.client);
        if (!deliver(link.agent) || !deliver(link.client)) link.close();
      }
      std::erase_if(links_, [](const Link& link) { return link.done; });
      if (polls[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          Link link;
          link.client.fd = client;
          link.connect_at = Clock::now() + delay_;
          links_.push_back(std::move(link));
        }
      }
    }
  }

  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Link> links_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The client side: the paired peer and the new devices, on a runtime thread.
class Client {
 public:
  Client() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Client() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <typename Record>
asio::awaitable<bool> next_is(transport::Connection& connection) {
  const protocol::Frame frame = co_await connection.recv();
  const auto* control = std::get_if<Control>(&frame);
  co_return control != nullptr&& std::holds_alternative<Record>(*control);
}

asio::awaitable<transport::Connection> dial(std::uint16_t port, const transport::KeyPair& keys,
                                            bool pairing) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return co_await transport::Connection::connect(std::move(socket), keys.private_key, true,
                                                    pairing, {10s, 10s});
}

// Whether `attempt` came out true within `limit`; a failure is a false.
asio::awaitable<bool> within(Clock::duration limit, asio::awaitable<bool> attempt) {
  try {
    const auto done = co_await runtime::with_timeout(limit, std::move(attempt));
    co_return done.value_or(false);
  } catch (const std::exception&) {
    co_return false;
  }
}

// The paired peer's try: its Hello and Ready exchanged. True when the agent's
// Ready came within `limit`.
asio::awaitable<bool> ready_within(std::uint16_t port, const transport::KeyPair& keys,
                                   Clock::duration limit) {
  auto attempt = [&]() -> asio::awaitable<bool> {
    transport::Connection connection = co_await dial(port, keys, false);
    const protocol::Device device{transport::device_id(keys.public_key), "paired", "linux"};
    const Control hello = Control::Hello{device};
    co_await connection.control(hello);
    if (!co_await next_is<Control::Hello>(connection)) co_return false;
    const Control ready = Control::Ready{transport::crypto::hex(connection.handshake_hash)};
    co_await connection.control(ready);
    co_return co_await next_is<Control::Ready>(connection);
  };
  co_return co_await within(limit, attempt());
}

// A new device's pairing as far as the agent registers it; the connection is
// held until `listed` says whether the agent lists it, then dropped.
asio::awaitable<bool> pairing_until(std::uint16_t port, const std::function<bool()>& listed,
                                    Clock::duration limit) {
  const transport::KeyPair keys = transport::keypair();
  auto attempt = [&]() -> asio::awaitable<bool> {
    transport::Connection connection = co_await dial(port, keys, true);
    const protocol::Device device{transport::device_id(keys.public_key), "new device", "linux"};
    const Control hello = Control::Hello{device};
    co_await connection.control(hello);
    if (!co_await next_is<Control::Hello>(connection)) co_return false;
    if (!co_await next_is<Control::Commit>(connection)) co_return false;
    const Bytes nonce = transport::keypair().private_key;
    const Control commit =
        Control::Commit{transport::commitment(connection.handshake_hash, true, nonce)};
    co_await connection.control(commit);
    if (!co_await next_is<Control::Open>(connection)) co_return false;
    const Control open = Control::Open{transport::crypto::hex(nonce)};
    co_await connection.control(open);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!listed()) {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  co_return co_await within(limit, attempt());
}

// GET `path` from the agent's local API; the body, empty on any failure.
std::string get(std::uint16_t http, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = ipv4("127.0.0.1", http);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http) +
                                "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

std::size_t warnings(const fs::path& logs) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      n += line.find("peer handshakes at their limit") != std::string::npos ? 1 : 0;
  }
  return n;
}

void print_tries(const char* what, const std::vector<double>& seconds, double limit) {
  const auto in =
      std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s <= limit; });
  std::printf("%s within %.0f s: %td of %zu;", what, limit, in, seconds.size());
  for (double s : seconds) std::printf(s > limit ? " -" : " %.2f", s);
  std::printf("\n");
}

int run(const std::string& binary, const fs::path& data, int addresses, int per_address,
        int delay_ms, int tries, int seconds) {
  const transport::KeyPair paired = transport::keypair();
  const std::string paired_id = transport::device_id(paired.public_key);
  {
    const auto store = store::Store::open(data / "tavorin.sqlite3");
    store.pin({paired_id, "paired", "linux"}, transport::crypto::hex(paired.public_key));
  }
  network_bench::AgentProcess agent(binary, data, {"--http-port", "0", "--tcp-port", "0"});
  const auto ports = agent.ready();
  if (!ports) {
    std::fprintf(stderr, "the agent printed no ready line\n");
    return 1;
  }
  std::optional<DelayRelay> relay;
  if (delay_ms > 0) relay.emplace(ports->tcp, std::chrono::milliseconds(delay_ms));
  const std::uint16_t dial_port = relay ? relay->port() : ports->tcp;
  std::printf("%d x %d strangers finishing Noise; the peer's link %d ms each way\n", addresses,
              per_address, delay_ms);

  Crowd crowd(ports->tcp, addresses, per_address);
  while (crowd.secured() < 16) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);

  Client client;
  std::vector<double> ready, listed;
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    const bool in = client.run(ready_within(dial_port, paired, 5s));
    ready.push_back(in ? std::chrono::duration<double>(Clock::now() - start).count() : 1e9);
    std::this_thread::sleep_for(300ms);  // the agent ends the closed session
  }
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    const bool in = client.run(pairing_until(
        dial_port,
        [&] {
          return get(ports->http, "/api/v1/pairings").find("new device") != std::string::npos;
        },
        10s));
    listed.push_back(in ? std::chrono::duration<double>(Clock::now() - start).count() : 1e9);
    // The abandoned attempt goes with its connection.
    const auto until = Clock::now() + 10s;
    while (get(ports->http, "/api/v1/pairings").find("new device") != std::string::npos &&
           Clock::now() < until)
      std::this_thread::sleep_for(20ms);
  }
  print_tries("paired peer ready", ready, 2);
  print_tries("pairing request listed", listed, 5);

  const double cpu = network_bench::cpu_seconds(agent.pid());
  const std::uint64_t secured = crowd.secured();
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - from).count();
  std::printf("flood alone, %.0f s: agent CPU %.1f %%, %.1f stranger handshakes/s\n", window,
              100.0 * (network_bench::cpu_seconds(agent.pid()) - cpu) / window,
              static_cast<double>(crowd.secured() - secured) / window);
  { network_bench::AgentProcess stopped = std::move(agent); }
  std::printf("WARN \"peer handshakes at their limit\": %zu lines in the run\n",
              warnings(data / "logs"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <tavorin-agent> <addresses> <per address> [delay ms] [tries] "
                 "[seconds]\n",
                 argv[0]);
    return 2;
  }
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-handshakes-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const int status =
      run(argv[1], work, std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 0,
          argc > 5 ? std::atoi(argv[5]) : 10, argc > 6 ? std::atoi(argv[6]) : 30);
  fs::remove_all(work);
  return status;
}
