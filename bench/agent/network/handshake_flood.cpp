// Strangers against a real agent process's peer port on loopback, from
// 127.0.0.2 and up. Four modes:
//
//   handshake_flood <tavorin-agent> <addresses> <per address> [delay ms] [tries] [seconds]
//   handshake_flood <tavorin-agent> churn <step> <addresses> <per address> [seconds]
//   handshake_flood <tavorin-agent> squatters <addresses> <per address> [seconds]
//   handshake_flood <tavorin-agent> anonymous [strangers] [addresses] [per address] [seconds]
//
// The flood (the first form): `addresses` x `per address` strangers each finish
// the Noise handshake with a fresh key, stay silent and connect again as soon
// as the agent drops them (at the Hello limit, or when a newcomer takes the
// place). With the flood running, a paired peer dials in `tries` times (10)
// and then a device nobody knows asks to pair `tries` times, both from
// 127.0.0.1 through a relay that holds every byte `delay ms` (0) each way, and
// the connection itself as long, as a Wi-Fi link would (0: no relay). Then the
// flood alone runs `seconds` (30). Prints each try's time: the paired peer's
// until the agent's Ready came (counted when within 2 s), the new device's
// until the local API listed its pairing request (within 5 s); and over the
// flood-alone window the agent's CPU share and the Noise handshakes the
// strangers finished a second. At the end the WARN lines "peer handshakes at
// their limit" of the whole run (the agent writes what is pending when it
// stops).
//
// The attacks (the other forms) hang up instead of holding on. Each
// connection connects, goes one step, closes, and the stranger connects again
// at once; `step` is
//   nothing  connect and close;
//   noise    the preamble and Noise's first message, the agent's answer read;
//   hello    a fresh key through Noise, then Hello as a device asking to pair;
//   pairing  as hello, then the pairing's commitments exchanged and opened:
//            as far as it goes without a user's decision.
// `squatters` are pairing strangers that, once listed, hold the connection
// until the agent ends it (nobody ever decides), then ask again. `anonymous`
// sends `strangers` (40,000) hello strangers, `addresses` (16) x `per address`
// (1) at a time, for at most `seconds` (300) or until none got through for 30 s, and prints the
// agent's RSS before and after them (what a first session costs is paid before), and from the
// first 2,000 on (what the flood's concurrency costs is paid before). An attack runs
// `seconds` (60); every second the local API (GET /api/v1/health on a fresh connection, 1 s) and
// the paired peer (a fresh session to the agent's Ready from 127.0.0.1, 2 s) are tried, and a line
// gives whether each answered, the agent's CPU share, descriptors and RSS and the strangers'
// connections that second. Then: the freeze (the first second the API missed), whether the paired
// peer gets a ready session after the attack (three tries) and the API answers, and how the agent
// ends on SIGTERM: its time to exit and status, or SIGKILL after 15 s, and the ERROR lines of its
// log (the first three). With $TAVORIN_BENCH_STACKS
// set, a wedged agent's threads are written there (gdb) before the SIGTERM. The strangers run on
// $TAVORIN_CHURN_THREADS threads (2).
//
// The data directory goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed
// at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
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
#include "churn.hpp"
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

// The lines of the agent's log files that hold `text`.
std::vector<std::string> log_lines(const fs::path& logs, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

void print_tries(const char* what, const std::vector<double>& seconds, double limit) {
  const auto in =
      std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s <= limit; });
  std::printf("%s within %.0f s: %td of %zu;", what, limit, in, seconds.size());
  for (double s : seconds) std::printf(s > limit ? " -" : " %.2f", s);
  std::printf("\n");
}

// A device paired with the agent before it starts: its key is pinned in the store.
transport::KeyPair pin_paired(const fs::path& data) {
  const transport::KeyPair paired = transport::keypair();
  const auto store = store::Store::open(data / "tavorin.sqlite3");
  store.pin({transport::device_id(paired.public_key), "paired", "linux"},
            transport::crypto::hex(paired.public_key));
  return paired;
}

int run(const std::string& binary, const fs::path& data, int addresses, int per_address,
        int delay_ms, int tries, int seconds) {
  const transport::KeyPair paired = pin_paired(data);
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
              log_lines(data / "logs", "peer handshakes at their limit").size());
  return 0;
}

// GET /api/v1/health on a fresh connection, as the page asks it: true when a
// 200 came within `limit`, whatever the agent does meanwhile.
bool health_within(std::uint16_t http, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto wait = [&](short events) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  const sockaddr_in to = ipv4("127.0.0.1", http);
  std::string answer;
  bool sent = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
      (errno == EINPROGRESS && wait(POLLOUT))) {
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http) +
        "\r\nConnection: close\r\n\r\n";
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }
  while (sent && answer.find("\r\n") == std::string::npos && wait(POLLIN)) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// Milliseconds `attempt` took when it succeeded, else -1.
double timed(const std::function<bool()>& attempt) {
  const auto start = Clock::now();
  const bool ok = attempt();
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

// The agent with a paired device, its ports, and the peer's client.
struct Target {
  fs::path data;
  transport::KeyPair paired;
  network_bench::AgentProcess agent;
  network_bench::AgentProcess::Ports ports;
  Client client;

  double api() {
    return timed([this] { return health_within(ports.http, 1s); });
  }
  double peer() {
    return timed([this] { return client.run(ready_within(ports.tcp, paired, 2s)); });
  }
};

// One second of an attack: the probes begun at its start, and the agent as
// /proc saw it then.
struct Second {
  std::future<double> api;
  std::future<double> peer;
  double cpu = 0;
  int descriptors = 0;
  long rss_kib = 0;
  std::uint64_t connections = 0;
};

struct Misses {
  int seconds = 0;
  int first_api = -1;  // the freeze: the first second the API missed
  int api = 0;
  int first_peer = -1;
  int peer = 0;
};

void print_second(int i, Second& now, const Second& next, Misses& misses) {
  const double api = now.api.get();
  const double peer = now.peer.get();
  if (api < 0) {
    ++misses.api;
    if (misses.first_api < 0) misses.first_api = i;
  }
  if (peer < 0) {
    ++misses.peer;
    if (misses.first_peer < 0) misses.first_peer = i;
  }
  char api_text[16], peer_text[16];
  std::snprintf(api_text, sizeof api_text, api < 0 ? "MISS" : "%.0f ms", api);
  std::snprintf(peer_text, sizeof peer_text, peer < 0 ? "MISS" : "%.0f ms", peer);
  std::printf("%4d s  api %-8s peer %-8s cpu %5.1f %%  fds %5d  rss %7.1f MiB  %7llu conn/s\n", i,
              api_text, peer_text, 100.0 * (next.cpu - now.cpu), now.descriptors,
              now.rss_kib / 1024.0,
              static_cast<unsigned long long>(next.connections - now.connections));
  std::fflush(stdout);
}

// Every second for `seconds` (or until `over` says so): the local API and the
// paired peer tried, each at the second's start, and a line printed once both
// have answered or missed.
Misses watch(Target& target, const std::function<std::uint64_t()>& connections, int seconds,
             const std::function<bool()>& over = {}) {
  std::printf("   t  api (1 s)     peer (2 s)     agent CPU   descriptors  RSS        churn\n");
  const pid_t pid = target.agent.pid();
  std::deque<Second> window;
  Misses misses;
  const auto start = Clock::now();
  for (int i = 0; i <= seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    Second& second = window.emplace_back();
    second.cpu = network_bench::cpu_seconds(pid);
    second.descriptors = network_bench::open_descriptors(pid);
    second.rss_kib = network_bench::status_kib(pid, "VmRSS");
    second.connections = connections();
    const bool last = i == seconds || (over && over());
    if (!last) {
      second.api = std::async(std::launch::async, [&target] { return target.api(); });
      second.peer = std::async(std::launch::async, [&target] { return target.peer(); });
    }
    // A second is printed once the next one has begun (its CPU share is known).
    while (window.size() > 1) {
      print_second(misses.seconds++, window[0], window[1], misses);
      window.pop_front();
    }
    if (last) break;
  }
  return misses;
}

void print_misses(const Misses& misses) {
  std::printf("freeze (the first second the API missed): ");
  if (misses.first_api < 0) {
    std::printf("none\n");
  } else {
    std::printf("%d s\n", misses.first_api);
  }
  std::printf("API missed %d of %d seconds; the paired peer missed %d (first at ", misses.api,
              misses.seconds, misses.peer);
  if (misses.first_peer < 0) {
    std::printf("none)\n");
  } else {
    std::printf("%d s)\n", misses.first_peer);
  }
}

// After the attack: the paired peer tries three times for a ready session and
// the API once; then the stop. A wedged agent's threads are written to
// $TAVORIN_BENCH_STACKS before it is stopped.
int after_attack(Target& target) {
  int tries = 0;
  double ready = -1;
  while (ready < 0 && tries < 3) {
    ++tries;
    ready = target.peer();
  }
  if (ready < 0) {
    std::printf("after the attack: no ready session for the paired peer in 3 tries of 2 s\n");
  } else {
    std::printf("after the attack: the paired peer ready in %.0f ms (try %d)\n", ready, tries);
  }
  const double api = target.api();
  std::printf("after the attack: the API %s\n", api < 0 ? "did not answer within 1 s" : "answered");
  const char* stacks = std::getenv("TAVORIN_BENCH_STACKS");
  if (stacks && (ready < 0 || api < 0)) {
    const std::string command = "gdb -p " + std::to_string(target.agent.pid()) +
                                " -batch -ex 'thread apply all bt' > " + stacks + " 2>&1";
    std::printf("the agent's threads: %s (%s)\n", stacks,
                std::system(command.c_str()) == 0 ? "written" : "gdb failed");
  }
  const auto exit = target.agent.terminate(15s);
  std::printf("SIGTERM: %s\n", exit.describe().c_str());
  const auto errors = log_lines(target.data / "logs", "ERROR");
  std::printf("the agent's ERROR lines: %zu\n", errors.size());
  for (std::size_t i = 0; i < errors.size() && i < 3; ++i)
    std::printf("  %.300s\n", errors[i].c_str());
  std::fflush(stdout);
  return 0;
}

std::unique_ptr<Target> start_target(const std::string& binary, const fs::path& data) {
  const transport::KeyPair paired = pin_paired(data);
  network_bench::AgentProcess agent(binary, data, {"--http-port", "0", "--tcp-port", "0"});
  const auto ports = agent.ready();
  if (!ports) {
    std::fprintf(stderr, "the agent printed no ready line\n");
    return nullptr;
  }
  return std::unique_ptr<Target>(new Target{data, paired, std::move(agent), *ports, {}});
}

// The strangers' threads: $TAVORIN_CHURN_THREADS, else 2.
int churn_threads() {
  const char* threads = std::getenv("TAVORIN_CHURN_THREADS");
  return threads && std::atoi(threads) > 0 ? std::atoi(threads) : 2;
}

// Strangers churning `step` for `seconds` while the probes run, then the
// report after it.
int churn(const std::string& binary, const fs::path& data, network_bench::ChurnStep step,
          int addresses, int per_address, int seconds) {
  auto target = start_target(binary, data);
  if (!target) return 1;
  network_bench::Churn strangers(target->ports.tcp, step, addresses, per_address, 0,
                                 churn_threads());
  const Misses misses = watch(
      *target, [&] { return strangers.connections(); }, seconds);
  strangers.stop();
  std::printf("strangers: %llu connections, %llu through their step\n",
              static_cast<unsigned long long>(strangers.connections()),
              static_cast<unsigned long long>(strangers.through()));
  print_misses(misses);
  return after_attack(*target);
}

// `total` strangers that each finish Noise with a fresh key, send Hello as a
// device asking to pair and hang up; the agent's RSS before and after.
int anonymous(const std::string& binary, const fs::path& data, std::uint64_t total, int addresses,
              int per_address, int seconds) {
  auto target = start_target(binary, data);
  if (!target) return 1;
  // What a first session costs (the store's caches, the threads' arenas) is
  // not the flood's.
  target->peer();
  std::this_thread::sleep_for(1s);
  const pid_t pid = target->agent.pid();
  const long before = network_bench::status_kib(pid, "VmRSS");
  network_bench::Churn strangers(target->ports.tcp, network_bench::ChurnStep::hello, addresses,
                                 per_address, total, churn_threads());
  // Over once every stranger has ended, or when none has got through its
  // Hello for 30 s (a wedged agent).
  std::uint64_t through = 0;
  auto stalled_since = Clock::now();
  // The RSS once the first 2,000 are through: what the flood's own working
  // set costs (the threads' arenas), apart from what grows with its length.
  long warm = -1;
  auto over = [&] {
    if (strangers.through() != through) {
      through = strangers.through();
      stalled_since = Clock::now();
    }
    if (warm < 0 && through >= 2000) warm = network_bench::status_kib(pid, "VmRSS");
    return strangers.ended() || Clock::now() - stalled_since >= 30s;
  };
  const Misses misses = watch(
      *target, [&] { return strangers.connections(); }, seconds, over);
  strangers.stop();
  std::this_thread::sleep_for(3s);  // the last sessions end
  const long after = network_bench::status_kib(pid, "VmRSS");
  std::printf("strangers: %llu connections, %llu sent their Hello\n",
              static_cast<unsigned long long>(strangers.connections()),
              static_cast<unsigned long long>(strangers.through()));
  std::printf("agent RSS: %.1f MiB before, %.1f MiB after: %+.2f MiB\n", before / 1024.0,
              after / 1024.0, (after - before) / 1024.0);
  if (warm >= 0)
    std::printf("agent RSS after the first 2,000: %.1f MiB; from there to the end: %+.2f MiB\n",
                warm / 1024.0, (after - warm) / 1024.0);
  print_misses(misses);
  return after_attack(*target);
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s <tavorin-agent> <addresses> <per address> [delay ms] [tries] "
               "[seconds]\n"
               "       %s <tavorin-agent> churn nothing|noise|hello|pairing <addresses> "
               "<per address> [seconds]\n"
               "       %s <tavorin-agent> squatters <addresses> <per address> [seconds]\n"
               "       %s <tavorin-agent> anonymous [strangers] [addresses] [per address] "
               "[seconds]\n",
               self, self, self, self);
  return 2;
}

int dispatch(int argc, char** argv, const fs::path& work) {
  const std::string mode = argc > 2 ? argv[2] : "";
  auto number = [&](int i, int otherwise) { return argc > i ? std::atoi(argv[i]) : otherwise; };
  network_bench::ChurnStep step{};
  if (mode == "churn" && argc > 5 && network_bench::churn_step(argv[3], step))
    return churn(argv[1], work, step, number(4, 1), number(5, 1), number(6, 60));
  if (mode == "squatters" && argc > 4)
    return churn(argv[1], work, network_bench::ChurnStep::squat, number(3, 2), number(4, 4),
                 number(5, 60));
  if (mode == "anonymous")
    return anonymous(argv[1], work, static_cast<std::uint64_t>(number(3, 40000)), number(4, 16),
                     number(5, 1), number(6, 300));
  if (argc < 4 || std::atoi(argv[2]) <= 0) return usage(argv[0]);
  return run(argv[1], work, std::atoi(argv[2]), std::atoi(argv[3]), number(4, 0), number(5, 10),
             number(6, 30));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage(argv[0]);
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-handshakes-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const int status = dispatch(argc, argv, work);
  fs::remove_all(work);
  return status;
}
