// Floods that queue up at the peer port, against a real agent process on
// loopback, and how soon the user's devices get through:
//
//   queue_flood <tavorin-agent> <row> [tries] [seconds]
//
// Rows:
//   deep      4 addresses x 1,024 silent connections kept open, each opened
//             again as soon as the agent ends it; a paired peer dials in from
//             a fresh address (127.0.0.1) and from a flooding one (127.0.0.2).
//   wide      the same from 254 addresses x 8 (127.0.1.1 and up); the flooding
//             address the peer dials from is 127.0.1.1.
//   squat-1   4 pairing squatters from one address: each asks to pair with a
//   squat-2   fresh key, finishes the commitments and never decides, and asks
//             again as soon as its attempt ends (squat-2: 8 from two addresses).
//             A new device from a fresh address asks to pair, a paired peer
//             dials in, and the user pairs a known device from the local API
//             (POST /api/v1/devices/{id}/pair).
//   rotate    16 addresses (rotate-N: N) ask to pair, one each, finish the
//             commitments, never decide and ask again as soon as their attempt
//             ends; a new device from an address of its own asks to pair, the
//             user confirms it 1 s after its listing, and it approves: paired
//             and Ready within 10 s, asking again when its request ends first.
//             The tries, 3 s apart, start in the steady state: once the agent
//             turned every address away at least once (10 minutes at most).
//             Then the user pairs a known device, as in the squat rows.
//   churn     16 silent connections from the paired device's own address, each
//             opened again as soon as the agent ends it; the device is behind a
//             link of 20 ms each way and dials in, then the agent dials it.
//   churn-close  the same, but each churner closes by itself after 100 ms.
//   churn-noise  16 Noise churners on the device's own address, each sending
//             Noise's first message, reading the agent's answer and closing,
//             then again at once; the device behind the 20 ms link dials in.
//   slow      254 addresses (slow-N: N; 127.0.1.1 and up), one connection each,
//             make slow progress: a whole message every 0.2 s (Noise's first,
//             its third, Hello, Commit, a wrong Open, as pairing strangers),
//             then again as soon as the agent ends it; a paired peer dials in
//             from a fresh address (127.0.0.1).
//
// Each try prints its time (counted when within the aim: 2 s for a paired
// peer, 5 s for a listing or a session); a paired device's dial is shown up to
// 10 s, so a miss shows how far it was, with why the failed ones failed.
// After the tries the flood runs alone
// `seconds` (20) and the agent's CPU share, descriptors and RSS are sampled.
// The WARN lines of the row's log are given per minute of the row.
//
// The data directory goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed
// at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "flood_support.hpp"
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

std::string source(int n) {
  return "127.0.0." + std::to_string(n);
}

// The wide floods' addresses, `n` from 1 to 254.
std::string wide_source(int n) {
  return "127.0.1." + std::to_string(n);
}

// Silent connections from `sources`, `per_source` each, on one thread: each is
// opened again as soon as the agent ends it, or after `hold` when not zero.
class Silent {
 public:
  Silent(std::uint16_t port, const std::vector<std::string>& sources, int per_source,
         Clock::duration hold = {})
      : port_(port), hold_(hold) {
    for (const auto& s : sources)
      for (int i = 0; i < per_source; ++i) sockets_.push_back({s});
    for (auto& s : sockets_) open(s);
    thread_ = std::thread([this] { run(); });
  }
  ~Silent() {
    stop_ = true;
    thread_.join();
    for (auto& s : sockets_) ::close(s.fd);
  }
  std::uint64_t opened() const { return opened_; }

 private:
  struct Socket {
    std::string source;
    int fd = -1;
    Clock::time_point opened{};
  };
  void open(Socket& s) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    s.opened = Clock::now();
    ++opened_;
  }
  void run() {
    std::vector<pollfd> polls(sockets_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < sockets_.size(); ++i) polls[i] = {sockets_[i].fd, POLLIN, 0};
      ::poll(polls.data(), polls.size(), 10);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < sockets_.size(); ++i) {
        Socket& s = sockets_[i];
        // Readable means closed: the agent never writes to a silent client.
        const bool ended = polls[i].revents != 0;
        const bool held = hold_ != Clock::duration::zero() && now - s.opened >= hold_;
        if (!ended && !held) continue;
        ::close(s.fd);
        open(s);
      }
    }
  }

  std::uint16_t port_;
  Clock::duration hold_;
  std::vector<Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::thread thread_;
};

// The client side: the devices, the squatters and the relay, on two threads.
class Client {
 public:
  Client() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Client() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  void detach(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<tcp::socket> connect_from(const std::string& from, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return socket;
}

asio::awaitable<transport::Connection> dial_from(const std::string& from, std::uint16_t port,
                                                 const transport::KeyPair& keys, bool pairing) {
  tcp::socket socket = co_await connect_from(from, port);
  co_return co_await transport::Connection::connect(std::move(socket), keys.private_key, true,
                                                    pairing, {10s, 10s});
}

template <typename Record>
asio::awaitable<bool> next_is(transport::Connection& connection) {
  const protocol::Frame frame = co_await connection.recv();
  const auto* control = std::get_if<Control>(&frame);
  co_return control != nullptr&& std::holds_alternative<Record>(*control);
}

// Hello, then Ready, on a connection either side opened: true when the
// agent's Ready came.
asio::awaitable<bool> hello_and_ready(transport::Connection& connection,
                                      const protocol::Device& device) {
  const Control hello = Control::Hello{device};
  co_await connection.control(hello);
  if (!co_await next_is<Control::Hello>(connection)) co_return false;
  const Control ready = Control::Ready{transport::crypto::hex(connection.handshake_hash)};
  co_await connection.control(ready);
  co_return co_await next_is<Control::Ready>(connection);
}

// The commitment exchange from the peer's side, after the Hellos: the agent's
// pairing is then listed.
asio::awaitable<bool> commit_and_open(transport::Connection& connection, bool initiator) {
  if (!co_await next_is<Control::Commit>(connection)) co_return false;
  const Bytes nonce = transport::keypair().private_key;
  const Control commit =
      Control::Commit{transport::commitment(connection.handshake_hash, initiator, nonce)};
  co_await connection.control(commit);
  const Control open = Control::Open{transport::crypto::hex(nonce)};
  co_await connection.control(open);
  co_return co_await next_is<Control::Open>(connection);
}

asio::awaitable<bool> within(Clock::duration limit, asio::awaitable<bool> attempt) {
  try {
    const auto done = co_await runtime::with_timeout(limit, std::move(attempt));
    co_return done.value_or(false);
  } catch (const std::exception&) {
    co_return false;
  }
}

// A stranger that asks to pair with a fresh key each time, finishes the
// commitments, never decides and asks again as soon as its attempt ends.
// `denied` counts the attempts the agent ended with a Deny (declined or given
// way after their listing): what the agent holds against the address.
asio::awaitable<void> squat(std::string from, std::uint16_t port, std::atomic<bool>& stop,
                            std::atomic<std::uint64_t>& listed,
                            std::atomic<std::uint64_t>* denied = nullptr) {
  while (!stop) {
    try {
      const transport::KeyPair keys = transport::keypair();
      auto connection = co_await dial_from(from, port, keys, true);
      const protocol::Device device{transport::device_id(keys.public_key), "squatter", "linux"};
      const Control hello = Control::Hello{device};
      co_await connection.control(hello);
      if (co_await next_is<Control::Hello>(connection) &&
          co_await commit_and_open(connection, true)) {
        ++listed;
        while (!stop) {
          const protocol::Frame frame = co_await connection.recv();
          const auto* control = std::get_if<Control>(&frame);
          if (denied && control && std::holds_alternative<Control::Deny>(*control)) ++*denied;
        }
      }
    } catch (const std::exception&) {
    }
  }
}

// The peer protocol's handshake by hand, for strangers that stop or stall in it.
constexpr std::uint8_t kPreamble[9] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1', 1};

Bytes with_length(const Bytes& body) {
  Bytes out(2 + body.size());
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::ranges::copy(body, out.begin() + 2);
  return out;
}

// What an initiator sends first: the preamble and Noise's first message.
asio::awaitable<void> send_opening(tcp::socket& socket, transport::noise::HandshakeState& noise) {
  Bytes opening(std::begin(kPreamble), std::end(kPreamble));
  const Bytes first = with_length(noise.write_message({}));
  opening.insert(opening.end(), first.begin(), first.end());
  co_await asio::async_write(socket, asio::buffer(opening), asio::use_awaitable);
}

asio::awaitable<Bytes> read_message(tcp::socket& socket) {
  std::uint8_t length[2];
  co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
  Bytes message((std::size_t{length[0]} << 8) | length[1]);
  co_await asio::async_read(socket, asio::buffer(message), asio::use_awaitable);
  co_return message;
}

// A stranger that makes slow progress from `from`: each whole message 0.2 s
// after the last, as far as a pairing stranger goes (Noise's first and third,
// Hello, Commit, then an Open that does not match its commitment), and again
// as soon as the agent ends it. `messages` counts the messages sent.
asio::awaitable<void> slow_progress(std::string from, std::uint16_t port, std::atomic<bool>& stop,
                                    std::atomic<std::uint64_t>& connections,
                                    std::atomic<std::uint64_t>& messages) {
  while (!stop) {
    try {
      tcp::socket socket = co_await connect_from(from, port);
      ++connections;
      const transport::KeyPair keys = transport::keypair();
      transport::noise::HandshakeState noise(true, kPreamble, keys.private_key);
      co_await send_opening(socket, noise);
      ++messages;
      co_await sleep_for(200ms);
      noise.read_message(co_await read_message(socket));
      co_await asio::async_write(socket, asio::buffer(with_length(noise.write_message({}))),
                                 asio::use_awaitable);
      ++messages;
      const Bytes transcript(noise.handshake_hash().begin(), noise.handshake_hash().end());
      auto sender = noise.into_transport().send;
      const Bytes nonce = transport::keypair().private_key;
      const Control records[] = {
          Control::Hello{{transport::device_id(keys.public_key), "slow", "linux"}},
          Control::Commit{transport::commitment(transcript, true, nonce)},
          Control::Open{transport::crypto::hex(transport::keypair().private_key)}};
      for (const Control& record : records) {
        co_await sleep_for(200ms);
        const Bytes plain = protocol::Frame(record).encode();
        Bytes sealed(plain.size() + 16);
        sealed.resize(sender.encrypt_with_ad({}, plain, sealed.data()));
        co_await asio::async_write(socket, asio::buffer(with_length(sealed)), asio::use_awaitable);
        ++messages;
      }
      // Whatever the agent answers, until it ends the connection.
      std::uint8_t sink[4096];
      for (;;) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
    } catch (const std::exception&) {
      // Ended by the agent: connect again at once.
    }
  }
}

// A churner on `from`: Noise's first message, the agent's answer read, a
// close, then again at once. It closes with a reset, as a churner that cares
// for nothing would, which keeps its address's ports out of TIME_WAIT: the
// device dials from the same address. (A socket's destructor would undo the
// linger; only `close` keeps it.) `answers` counts the answers read.
asio::awaitable<void> noise_churn(std::string from, std::uint16_t port, std::atomic<bool>& stop,
                                  std::atomic<std::uint64_t>& answers) {
  const transport::KeyPair keys = transport::keypair();
  while (!stop) {
    try {
      tcp::socket socket = co_await connect_from(from, port);
      socket.set_option(asio::socket_base::linger(true, 0));
      transport::noise::HandshakeState noise(true, kPreamble, keys.private_key);
      co_await send_opening(socket, noise);
      co_await read_message(socket);
      ++answers;
      socket.close();
    } catch (const std::exception&) {
      // Ended by the agent first: again at once.
    }
  }
}

// GET or POST through the local API; `post` carries the page's token.
std::string pairings(const flood::Api& api) {
  return api.get("/api/v1/pairings").body;
}

std::size_t lines_with(const fs::path& logs, const std::string& text) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      n += line.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Waits (10 s at most) until the local API no longer lists `text`.
void until_unlisted(const flood::Api& api, const std::string& text) {
  const auto until = Clock::now() + 10s;
  while (pairings(api).find(text) != std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

void print_tries(const std::string& what, const std::vector<double>& seconds, double limit) {
  const auto in =
      std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s <= limit; });
  std::printf("  %s within %.0f s: %td of %zu;", what.c_str(), limit, in, seconds.size());
  for (double s : seconds) std::printf(s > limit ? " -" : " %.2f", s);
  std::printf("\n");
  std::fflush(stdout);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `tries` runs of `attempt`, each timed (a failure counts as never).
std::vector<double> timed(int tries, const std::function<bool()>& attempt,
                          Clock::duration between = 300ms) {
  std::vector<double> out;
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    out.push_back(attempt() ? since(start) : 1e9);
    std::this_thread::sleep_for(between);
  }
  return out;
}

// A relay on 127.0.0.1 to `target` that holds every byte `delay` each way, and
// the connection itself as long: a slow link for one connection at a time.
class Link {
 public:
  Link(asio::io_context& io, std::uint16_t target, Clock::duration delay)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), target_(target), delay_(delay) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void close() {
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
  }

 private:
  struct Piece {
    Clock::time_point due;
    Bytes bytes;  // empty: the end
  };
  // Carries `from` to `to`, each piece `delay` late, the end included.
  asio::awaitable<void> carry(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    auto pieces = std::make_shared<std::deque<Piece>>();
    auto more =
        std::make_shared<asio::steady_timer>(from->get_executor(), Clock::time_point::max());
    auto writer = [](std::shared_ptr<tcp::socket> to, std::shared_ptr<std::deque<Piece>> pieces,
                     std::shared_ptr<asio::steady_timer> more) -> asio::awaitable<void> {
      boost::system::error_code ec;
      for (;;) {
        while (pieces->empty()) {
          co_await more->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          more->expires_at(Clock::time_point::max());
        }
        Piece piece = std::move(pieces->front());
        pieces->pop_front();
        asio::steady_timer due(to->get_executor(), piece.due);
        co_await due.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (piece.bytes.empty()) {
          to->shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
        co_await asio::async_write(*to, asio::buffer(piece.bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    };
    asio::co_spawn(from->get_executor(), writer(to, pieces, more), asio::detached);
    std::uint8_t buffer[16384];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      pieces->push_back({Clock::now() + delay_, ec ? Bytes{} : Bytes(buffer, buffer + n)});
      more->cancel();
      if (ec) co_return;
    }
  }
  asio::awaitable<void> serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket client =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await sleep_for(delay_);
      auto near = std::make_shared<tcp::socket>(std::move(client));
      auto far = std::make_shared<tcp::socket>(acceptor_.get_executor());
      co_await far->async_connect({asio::ip::address_v4::loopback(), target_},
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      const auto ex = acceptor_.get_executor();
      asio::co_spawn(ex, carry(near, far), asio::detached);
      asio::co_spawn(ex, carry(far, near), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t target_;
  Clock::duration delay_;
};

struct Costs {
  double cpu = 0;
  int descriptors = 0;
  long rss_kib = 0;
};

// The flood alone for `seconds`: the agent's CPU share, its descriptors and RSS
// at the end.
Costs alone(pid_t pid, int seconds) {
  const double cpu = flood::cpu_seconds(pid);
  const auto from = Clock::now();
  int most = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    most = std::max(most, flood::open_descriptors(pid));
  }
  Costs costs;
  costs.cpu = 100.0 * (flood::cpu_seconds(pid) - cpu) / since(from);
  costs.descriptors = most;
  costs.rss_kib = flood::status_kib(pid, "VmRSS");
  return costs;
}

// The WARN lines of the row by their message (what follows the level up to
// the first field).
std::map<std::string, std::size_t> warn_kinds(const fs::path& logs) {
  std::map<std::string, std::size_t> kinds;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" WARN ");
      if (at == std::string::npos) continue;
      std::string kind = line.substr(at + 6);
      const auto field = kind.find('=');
      if (field != std::string::npos) kind.erase(kind.rfind(' ', field));
      ++kinds[kind];
    }
  }
  return kinds;
}

void print_costs(const Costs& c, const fs::path& logs, Clock::time_point row_start) {
  const double seconds = since(row_start);
  const std::size_t warnings = lines_with(logs, " WARN ");
  const std::size_t at_limit = lines_with(logs, "peer handshakes at their limit");
  std::printf(
      "  costs: agent CPU %.1f %%, descriptors %d, RSS %.1f MiB; WARN lines %zu in %.0f s "
      "(%.1f a minute; \"peer handshakes at their limit\" %zu)\n",
      c.cpu, c.descriptors, c.rss_kib / 1024.0, warnings, seconds, warnings * 60.0 / seconds,
      at_limit);
  for (const auto& [kind, n] : warn_kinds(logs))
    std::printf("    %zu x WARN %s\n", n, kind.c_str());
  std::fflush(stdout);
}

// A paired device's identity, pinned in the agent's store before it starts.
struct Device {
  transport::KeyPair keys = transport::keypair();
  std::string id = transport::device_id(keys.public_key);
  protocol::Device device(const char* name) const { return {id, name, "linux"}; }
};

// A paired device, pinned in the store under `data` before the agent starts.
Device pinned(const fs::path& data) {
  Device paired;
  store::Store::open(data / "tavorin.sqlite3")
      .pin(paired.device("paired"), transport::crypto::hex(paired.keys.public_key));
  return paired;
}

// `tries` dials of `paired` through `port` from `from`, each shown up to 10 s
// and counted within `aim` seconds, and why the failed ones failed.
void ready_tries(Client& client, const std::string& what, const std::string& from,
                 std::uint16_t port, const Device& paired, int tries, double aim) {
  std::map<std::string, int> failures;
  const auto results = timed(tries, [&] {
    try {
      return client.run([&]() -> asio::awaitable<bool> {
        const auto done = co_await runtime::with_timeout(10s, [&]() -> asio::awaitable<bool> {
          auto c = co_await dial_from(from, port, paired.keys, false);
          co_return co_await hello_and_ready(c, paired.device("paired"));
        }());
        if (!done) throw std::runtime_error("no session within 10 s");
        if (!*done) throw std::runtime_error("no Hello or Ready from the agent");
        co_return true;
      }());
    } catch (const std::exception& e) {
      ++failures[e.what()];
      return false;
    }
  });
  print_tries(what, results, aim);
  std::printf("   each try:");
  for (double s : results) std::printf(s < 1e9 ? " %.2f" : " -", s);
  std::printf("\n");
  for (const auto& [why, n] : failures) std::printf("   %d x \"%s\"\n", n, why.c_str());
  std::fflush(stdout);
}

// A device the agent has observed, not paired, answering its dials on
// loopback: the user pairs it from the page.
struct Known {
  explicit Known(Client& client) : at(client.io(), {asio::ip::address_v4::loopback(), 0}) {}
  // The agent's --peer for it.
  std::string peer() const {
    return identity.id + "@127.0.0.1:" + std::to_string(at.local_endpoint().port());
  }
  Device identity;
  tcp::acceptor at;
};

// The user's pairing of `known` from the local API, `tries` times: listed
// within 5 s of the request.
void own_pairing(Client& client, const flood::Api& api, Known& known, int tries) {
  const auto own = timed(tries, [&] {
    // The user's pairing of the known device; it answers the agent's dial.
    std::string attempt;
    const auto start = Clock::now();
    while (attempt.empty() && Clock::now() - start < 10s) {
      const auto answer = api.post("/api/v1/devices/" + known.identity.id + "/pair");
      const auto at = answer.body.find("\"id\":\"");
      if (answer.status == 200 && at != std::string::npos) {
        attempt = answer.body.substr(at + 6, 36);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (attempt.empty()) return false;
    const bool in = client.run(within(5s, [&]() -> asio::awaitable<bool> {
      tcp::socket socket = co_await known.at.async_accept(asio::use_awaitable);
      auto c = co_await transport::Connection::connect(
          std::move(socket), known.identity.keys.private_key, false, false, {10s, 10s});
      if (!co_await next_is<Control::Hello>(c)) co_return false;
      const Control hello = Control::Hello{known.identity.device("known")};
      co_await c.control(hello);
      if (!co_await commit_and_open(c, false)) co_return false;
      while (pairings(api).find(attempt) == std::string::npos) co_await sleep_for(20ms);
      co_return true;
    }()));
    until_unlisted(api, attempt);
    return in;
  });
  print_tries("the user's own pairing listed", own, 5);
}

// Silent connections from `sources`, `per_source` each, kept open; a paired
// peer dials in from a fresh address and from the first of `sources`.
int silent(const std::string& binary, const fs::path& data, const std::string& row,
           const std::vector<std::string>& sources, int per_source, int tries, int seconds) {
  const Device paired = pinned(data);
  auto agent = flood::start_agent(binary, data, "");
  const auto ports = agent.ready();
  if (!ports) return 1;
  const auto row_start = Clock::now();
  std::printf("%s: %zu addresses x %d silent connections kept open\n", row.c_str(), sources.size(),
              per_source);
  Silent flood(ports->tcp, sources, per_source);
  std::this_thread::sleep_for(3s);
  Client client;
  for (const auto& from : {source(1), sources.front()}) {
    ready_tries(client,
                "paired peer ready from " + from + (from == source(1) ? " (fresh)" : " (flooding)"),
                from, ports->tcp, paired, tries, 2);
  }
  const Costs costs = alone(agent.pid(), seconds);
  std::printf("  flood: %llu connections opened\n",
              static_cast<unsigned long long>(flood.opened()));
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

int squat(const std::string& binary, const fs::path& data, int addresses, int per_address,
          int tries, int seconds) {
  const Device paired = pinned(data);
  Client client;
  Known known(client);
  auto agent = flood::start_agent(binary, data, known.peer());
  const auto ports = agent.ready();
  if (!ports) return 1;
  const flood::Api api(ports->http);
  const auto row_start = Clock::now();
  std::printf("squat: %d pairing squatters from %d address(es)\n", addresses * per_address,
              addresses);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> listed{0};
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < per_address; ++i)
      client.detach(squat(source(2 + a), ports->tcp, stop, listed));
  std::this_thread::sleep_for(3s);

  int n = 0;
  const auto fresh = timed(tries, [&] {
    const transport::KeyPair keys = transport::keypair();
    const std::string name = "new device " + std::to_string(++n);
    const bool in = client.run(within(5s, [&]() -> asio::awaitable<bool> {
      // An address of its own: an abandoned request costs its address a penalty.
      auto c = co_await dial_from(source(200 + n), ports->tcp, keys, true);
      const Control hello =
          Control::Hello{protocol::Device{transport::device_id(keys.public_key), name, "linux"}};
      co_await c.control(hello);
      if (!co_await next_is<Control::Hello>(c) || !co_await commit_and_open(c, true))
        co_return false;
      while (pairings(api).find(name) == std::string::npos) co_await sleep_for(20ms);
      co_return true;
    }()));
    // Abandoned with its connection: gone before the next try.
    until_unlisted(api, name);
    return in;
  });
  print_tries("new device from a fresh address listed", fresh, 5);

  ready_tries(client, "paired peer ready from a fresh address", source(1), ports->tcp, paired,
              tries, 2);

  own_pairing(client, api, known, std::max(1, tries / 2));

  const Costs costs = alone(agent.pid(), seconds);
  std::printf("  squatters listed %llu times\n", static_cast<unsigned long long>(listed.load()));
  stop = true;
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

// The id of the listed attempt of the device named `name`; empty when none.
std::string attempt_of(const flood::Api& api, const std::string& name) {
  const std::string list = pairings(api);
  const auto at = list.find("\"" + name + "\"");
  if (at == std::string::npos) return {};
  const auto id = list.rfind("\"id\":\"", at);
  return id == std::string::npos ? std::string() : list.substr(id + 6, 36);
}

// A new device's try from `from`, 10 s at most: it asks to pair and, once
// listed, the user confirms 1 s later and both ends approve, then Ready. As a
// user would, it asks again when the agent ends its request before that.
bool paired_within(Client& client, const flood::Api& api, const std::string& from,
                   std::uint16_t port, const std::string& name) {
  const auto until = Clock::now() + 10s;
  return client.run(within(10s, [&]() -> asio::awaitable<bool> {
    while (Clock::now() < until) {
      try {
        const transport::KeyPair keys = transport::keypair();
        auto c = co_await dial_from(from, port, keys, true);
        const Control hello =
            Control::Hello{protocol::Device{transport::device_id(keys.public_key), name, "linux"}};
        co_await c.control(hello);
        if (!co_await next_is<Control::Hello>(c) || !co_await commit_and_open(c, true)) continue;
        // Until listed and for the user's second: anything the agent sends
        // meanwhile (a Deny) or its closing ends this request.
        bool ended = false;
        std::string attempt;
        while (!ended && (attempt = attempt_of(api, name)).empty())
          ended = (co_await runtime::with_timeout(20ms, c.recv())).has_value();
        if (ended || (co_await runtime::with_timeout(1s, c.recv())).has_value()) continue;
        if (api.post("/api/v1/pairings/" + attempt + "/confirm", R"({"accept":true})").status !=
            200)
          continue;
        const std::string session = transport::crypto::hex(c.handshake_hash);
        const Control approve = Control::Approve{session};
        co_await c.control(approve);
        if (!co_await next_is<Control::Approve>(c)) continue;
        const Control ready = Control::Ready{session};
        co_await c.control(ready);
        co_return co_await next_is<Control::Ready>(c);
      } catch (const std::exception&) {
        // Closed by the agent: ask again.
      }
    }
    co_return false;
  }()));
}

int rotate(const std::string& binary, const fs::path& data, int addresses, int tries, int seconds) {
  Client client;
  Known known(client);
  auto agent = flood::start_agent(binary, data, known.peer());
  const auto ports = agent.ready();
  if (!ports) return 1;
  const flood::Api api(ports->http);
  const auto row_start = Clock::now();
  std::printf("rotate: %d addresses asking to pair again as soon as they are declined\n",
              addresses);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> listed{0};
  std::vector<std::atomic<std::uint64_t>> denied(static_cast<std::size_t>(addresses));
  for (int a = 0; a < addresses; ++a)
    client.detach(squat(source(2 + a), ports->tcp, stop, listed, &denied[a]));
  // The steady state: until every address has been turned away at least once
  // (10 minutes at most), since an agent learns what an address wastes only
  // from its waste.
  const auto warm = Clock::now();
  auto turned_away = [&] {
    return std::ranges::count_if(denied, [](const auto& d) { return d.load() > 0; });
  };
  while (turned_away() < addresses && Clock::now() - warm < 10min)
    std::this_thread::sleep_for(100ms);
  std::printf("  warm-up: %.1f s, %td of %d addresses turned away, rotators' exchanges %llu\n",
              since(warm), turned_away(), addresses,
              static_cast<unsigned long long>(listed.load()));

  // Each try a new device from an address of its own, 3 s apart.
  int n = 0;
  const auto paired = timed(
      tries,
      [&] {
        ++n;
        return paired_within(client, api, source(200 + n), ports->tcp,
                             "new device " + std::to_string(n));
      },
      3s);
  print_tries("new device paired (the user confirms 1 s after its listing)", paired, 10);
  own_pairing(client, api, known, 5);

  const Costs costs = alone(agent.pid(), seconds);
  std::uint64_t denies = 0;
  for (const auto& d : denied) denies += d.load();
  std::printf("  rotators' exchanges %llu, Denies %llu\n",
              static_cast<unsigned long long>(listed.load()),
              static_cast<unsigned long long>(denies));
  stop = true;
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

int slow(const std::string& binary, const fs::path& data, int addresses, int tries, int seconds) {
  const Device paired = pinned(data);
  auto agent = flood::start_agent(binary, data, "");
  const auto ports = agent.ready();
  if (!ports) return 1;
  const auto row_start = Clock::now();
  std::printf("slow: %d addresses, one connection each, a whole message every 0.2 s\n", addresses);
  Client client;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> messages{0};
  for (int a = 0; a < addresses; ++a)
    client.detach(slow_progress(wide_source(1 + a), ports->tcp, stop, connections, messages));
  std::this_thread::sleep_for(3s);
  ready_tries(client, "paired peer ready from a fresh address", source(1), ports->tcp, paired,
              tries, 2);
  const auto counted = connections.load();
  const Costs costs = alone(agent.pid(), seconds);
  std::printf("  slow strangers: %llu connections, %llu messages (%.1f connections a second)\n",
              static_cast<unsigned long long>(connections.load()),
              static_cast<unsigned long long>(messages.load()),
              static_cast<double>(connections.load() - counted) / seconds);
  stop = true;
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

// A flood of the agent's peer port, running as long as `running` is kept;
// `tally` says what it did.
struct Load {
  std::shared_ptr<void> running;
  std::function<std::string()> tally;
};

// The paired device behind a link of 20 ms each way dials in while the flood
// `start` begins on the peer port runs: a session within 5 s.
int device_dials(const std::string& binary, const fs::path& data, const Device& paired,
                 Client& client, const std::function<Load(std::uint16_t port)>& start, int tries,
                 int seconds) {
  auto agent = flood::start_agent(binary, data, "");
  const auto ports = agent.ready();
  if (!ports) return 1;
  const auto row_start = Clock::now();
  const Load flood = start(ports->tcp);
  Link link(client.io(), ports->tcp, 20ms);
  std::this_thread::sleep_for(2s);
  ready_tries(client, "session, the device dials", source(1), link.port(), paired, tries, 5);
  const Costs costs = alone(agent.pid(), seconds);
  std::printf("  flood: %s\n", flood.tally().c_str());
  link.close();
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

int churn(const std::string& binary, const fs::path& data, Clock::duration hold, int tries,
          int seconds) {
  const Device paired = pinned(data);
  Client client;
  std::printf(
      "churn: 16 silent connections from the device's own address%s; its link 20 ms "
      "each way\n",
      hold == Clock::duration::zero() ? "" : ", each closed after 100 ms");
  const auto silent = [&](std::uint16_t port) {
    auto flood = std::make_shared<Silent>(port, std::vector{source(1)}, 16, hold);
    return Load{flood, [flood] { return std::to_string(flood->opened()) + " connections opened"; }};
  };
  if (device_dials(binary, data, paired, client, silent, tries, seconds) != 0) return 1;

  // The agent dials: it knows the device's address from the start.
  fs::remove_all(data / "logs");
  tcp::acceptor device_at(client.io(), {asio::ip::address_v4::loopback(), 0});
  Link link(client.io(), device_at.local_endpoint().port(), 20ms);
  const std::string peer = paired.id + "@127.0.0.1:" + std::to_string(link.port());
  auto agent = flood::start_agent(binary, data, peer);
  const auto ports = agent.ready();
  if (!ports) return 1;
  const auto row_start = Clock::now();
  Silent flood(ports->tcp, {source(1)}, 16, hold);
  std::vector<double> results;
  for (int i = 0; i < tries; ++i) {
    const auto start = Clock::now();
    const bool in = client.run(within(5s, [&]() -> asio::awaitable<bool> {
      tcp::socket socket = co_await device_at.async_accept(asio::use_awaitable);
      auto c = co_await transport::Connection::connect(std::move(socket), paired.keys.private_key,
                                                       false, false, {10s, 10s});
      co_return co_await hello_and_ready(c, paired.device("paired"));
    }()));
    results.push_back(in ? since(start) : 1e9);
    std::this_thread::sleep_for(300ms);
  }
  print_tries("session, the agent dials (its reconnect every 3 s)", results, 5);
  const Costs costs = alone(agent.pid(), seconds);
  link.close();
  { flood::AgentProcess stopped = std::move(agent); }
  print_costs(costs, data / "logs", row_start);
  return 0;
}

int churn_noise(const std::string& binary, const fs::path& data, int tries, int seconds) {
  const Device paired = pinned(data);
  Client client;
  std::printf(
      "churn-noise: 16 Noise churners on the device's own address (a first message, the "
      "answer read, a close); its link 20 ms each way\n");
  const auto churners = [](std::uint16_t port) {
    // A client of their own: the device measured never waits for their turn.
    struct Churners {
      std::atomic<bool> stop{false};
      std::atomic<std::uint64_t> answers{0};
      Client client;
      ~Churners() { stop = true; }
    };
    auto flood = std::make_shared<Churners>();
    for (int i = 0; i < 16; ++i)
      flood->client.detach(noise_churn(source(1), port, flood->stop, flood->answers));
    const auto start = Clock::now();
    return Load{flood, [flood, start] {
                  return std::to_string(flood->answers.load()) + " answers read (" +
                         std::to_string(static_cast<int>(flood->answers / since(start))) +
                         " a second)";
                }};
  };
  return device_dials(binary, data, paired, client, churners, tries, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tavorin-agent> "
                 "<deep|wide|squat-1|squat-2|rotate[-N]|churn|churn-close|churn-noise|slow[-N]> "
                 "[tries] "
                 "[seconds]\n",
                 argv[0]);
    return 2;
  }
  const std::string row = argv[2];
  const int tries = argc > 3 ? std::atoi(argv[3]) : 10;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 20;
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-queue-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int status = 2;
  if (row == "deep")
    status = silent(argv[1], work, row, {source(2), source(3), source(4), source(5)}, 1024, tries,
                    seconds);
  if (row == "wide") {
    std::vector<std::string> sources;
    for (int n = 1; n <= 254; ++n) sources.push_back(wide_source(n));
    status = silent(argv[1], work, row, sources, 8, tries, seconds);
  }
  if (row == "squat-1") status = squat(argv[1], work, 1, 4, tries, seconds);
  if (row == "squat-2") status = squat(argv[1], work, 2, 4, tries, seconds);
  if (row.rfind("rotate", 0) == 0) {
    const int addresses = row.size() > 7 ? std::atoi(row.c_str() + 7) : 16;
    status = rotate(argv[1], work, addresses, tries, seconds);
  }
  if (row.rfind("slow", 0) == 0) {
    const int addresses = row.size() > 5 ? std::atoi(row.c_str() + 5) : 254;
    status = slow(argv[1], work, std::clamp(addresses, 1, 254), tries, seconds);
  }
  if (row == "churn") status = churn(argv[1], work, {}, tries, seconds);
  if (row == "churn-close") status = churn(argv[1], work, 100ms, tries, seconds);
  if (row == "churn-noise") status = churn_noise(argv[1], work, tries, seconds);
  fs::remove_all(work);
  return status;
}
