// A hostile paired peer against a real agent process on loopback, for the two
// costs a peer drives while the user does nothing:
//
//   peer_flood <tavorin-agent> fragments [transfers]   (32 by default)
//     Accepted incoming transfers of 2 MiB each; for every one the peer sends
//     its first chunk as one-byte fragments and holds back the last byte. The
//     agent's resident memory (VmRSS) is read before, with every chunk held,
//     after the chunks end (their last bytes sent and reported) and after the
//     session ends.
//
//   peer_flood <tavorin-agent> finals [transfers] [seconds]   (10,000, 30)
//     Completed incoming transfers from the peer; the session stays idle (the
//     peer pings every 2 s). Prints the records per second the agent sends and
//     its CPU share over the window, after the first flush.
//
//   peer_flood <tavorin-agent> reconnects [uploads] [seconds]   (32, 30)
//     Uploads waiting for the peer, which dials the agent five times a second,
//     answers every offer as accepted at 0 and hangs up 200 ms later. Prints
//     the sessions, and the "transfer stream starting" lines and the log bytes
//     the agent wrote per second over the window.
//
// The data directory goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed
// at the end. The agent dials the peer, which listens on 127.0.0.1, except in
// "reconnects", where the peer dials the agent.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/json.hpp"
#include "protocol/records.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "store/store.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using protocol::Control;
using protocol::Frame;

constexpr std::uint64_t kMiB = 1 << 20;

std::string numbered_id(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("30000000-0000-4000-8000-") + tail;
}

long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(key) + ":", 0) == 0)
      return std::atol(line.c_str() + line.find(':') + 1);
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Transfer rows inserted in one transaction, as the store writes them.
void insert_transfers(const store::Store& store, const std::vector<protocol::Transfer>& rows) {
  store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    for (const auto& t : rows)
      s.db()
          .prepare("INSERT INTO transfers VALUES (?,?,?)")
          .bind(1, t.id)
          .bind(2, t.peer_id)
          .bind(3, protocol::to_json(t))
          .run();
    tx.commit();
  });
}

struct Peer {
  asio::io_context io;
  transport::KeyPair keys = transport::keypair();
  std::string id = transport::device_id(keys.public_key);
  std::optional<tcp::acceptor> acceptor;
  std::optional<transport::Connection> connection;
  std::atomic<std::uint64_t> received{0};
  std::set<std::string> chunk_ends;  // transfers reported past offset 0
  std::atomic<bool> ended{false};
  std::atomic<bool> acked{false};  // a chat acknowledgement came

  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    while (future.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    return future.get();
  }

  asio::awaitable<void> accept() {
    tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
    connection.emplace(co_await transport::Connection::connect(std::move(socket), keys.private_key,
                                                               false, false, {10s, 20s}));
    const Frame hello{Control{Control::Hello{{id, "flood peer", "linux"}}}};
    co_await connection->send(hello);
    (void)co_await connection->recv();
    const Frame ready{Control{Control::Ready{transport::crypto::hex(connection->handshake_hash)}}};
    co_await connection->send(ready);
    (void)co_await connection->recv();
  }

  // Counts what the agent sends until the connection ends.
  asio::awaitable<void> drain() {
    try {
      for (;;) {
        Frame frame = co_await connection->recv();
        ++received;
        if (const auto* c = std::get_if<Control>(&frame)) {
          if (const auto* s = std::get_if<Control::TransferState>(c))
            if (s->offset > 0 && s->offset < 2 * kMiB) chunk_ends.insert(s->id);
          if (std::holds_alternative<Control::ChatAck>(*c)) acked = true;
        }
      }
    } catch (const std::exception&) {
    }
    ended = true;
  }

  asio::awaitable<void> ping(const std::atomic<bool>& stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop && !ended) {
      timer.expires_after(2s);
      co_await timer.async_wait(asio::use_awaitable);
      const Frame ping{Control{Control::Ping{}}};
      co_await connection->send(ping);
    }
  }
};

struct AgentProcess {
  pid_t pid = -1;
  AgentProcess(const std::string& binary, const fs::path& data, const std::string& peer) {
    std::vector<std::string> args = {binary,        "--data-dir", data.string(), "--no-mdns",
                                     "--http-port", "0",          "--tcp-port",  "0"};
    if (!peer.empty()) args.insert(args.end(), {"--peer", peer});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (data / "agent.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  AgentProcess(AgentProcess&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess() {
    if (pid < 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// An incoming transfer from `peer`, numbered `n`.
protocol::Transfer incoming_row(const Peer& peer, int n, protocol::TransferStatus status,
                                std::uint64_t size, std::uint64_t offset) {
  protocol::Transfer t;
  t.id = numbered_id(n);
  t.peer_id = peer.id;
  t.direction = protocol::Direction::incoming;
  t.name = "flood.bin";
  t.size = size;
  t.offset = offset;
  t.sha256 = std::string(64, 'a');
  t.status = status;
  t.created_at = 1'700'000'000'000;
  return t;
}

// Pins the peer and stores `rows` in a fresh data directory, starts the agent,
// which dials the peer at once, and sets the session up.
AgentProcess start(Peer& peer, const std::string& binary, const fs::path& data,
                   const std::vector<protocol::Transfer>& rows) {
  peer.acceptor.emplace(peer.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  {
    const auto store = store::Store::open(data / "tavorin.sqlite3");
    store.pin({peer.id, "flood peer", "linux"}, transport::crypto::hex(peer.keys.public_key));
    insert_transfers(store, rows);
  }
  AgentProcess agent(
      binary, data,
      peer.id + "@127.0.0.1:" + std::to_string(peer.acceptor->local_endpoint().port()));
  peer.run(peer.accept());
  return agent;
}

int fragments(const std::string& binary, const fs::path& data, int count) {
  Peer peer;
  std::vector<protocol::Transfer> rows;
  for (int i = 1; i <= count; ++i) {
    rows.push_back(incoming_row(peer, i, protocol::TransferStatus::transferring, 2 * kMiB, 0));
    std::ofstream(data / "spool" / (rows.back().id + ".part"));
  }
  AgentProcess agent = start(peer, binary, data, rows);
  asio::co_spawn(peer.io, peer.drain(), asio::detached);
  std::this_thread::sleep_for(1s);
  peer.io.poll();
  const long before = status_kib(agent.pid, "VmRSS");
  std::printf("agent RSS before: %ld KiB\n", before);

  const auto started = Clock::now();
  peer.run([&]() -> asio::awaitable<void> {
    for (const auto& t : rows) {
      const protocol::Uuid id = protocol::read_uuid(t.id);
      for (std::uint64_t at = 0; at + 1 < kMiB; ++at) {
        const Frame fragment{protocol::FrameData{id, at, false, {0x5a}}};
        co_await peer.connection->send(fragment);
      }
    }
    // The agent has handled every fragment once it answers a chat sent after them.
    const Frame marker{Control{Control::Chat{protocol::new_uuid(), "marker", 1}}};
    co_await peer.connection->send(marker);
  }());
  while (!peer.acked && !peer.ended) peer.io.run_for(100ms);
  const long held = status_kib(agent.pid, "VmRSS");
  std::printf("agent RSS with %d chunks held: %ld KiB (+%ld KiB) after %.1f s\n", count, held,
              held - before, std::chrono::duration<double>(Clock::now() - started).count());

  peer.run([&]() -> asio::awaitable<void> {
    for (const auto& t : rows) {
      const Frame last{protocol::FrameData{protocol::read_uuid(t.id), kMiB - 1, true, {0x5a}}};
      co_await peer.connection->send(last);
    }
  }());
  const auto until = Clock::now() + 120s;
  while (peer.chunk_ends.size() < static_cast<std::size_t>(count) && Clock::now() < until)
    peer.io.run_for(100ms);
  peer.io.run_for(2s);
  const long after = status_kib(agent.pid, "VmRSS");
  std::printf("agent RSS after %zu chunk ends: %ld KiB (+%ld KiB)\n", peer.chunk_ends.size(), after,
              after - before);

  peer.connection.reset();
  std::this_thread::sleep_for(3s);
  const long closed = status_kib(agent.pid, "VmRSS");
  std::printf("agent RSS after the session ended: %ld KiB (+%ld KiB); peak %ld KiB\n", closed,
              closed - before, status_kib(agent.pid, "VmHWM"));
  return 0;
}

int finals(const std::string& binary, const fs::path& data, int count, int seconds) {
  Peer peer;
  std::vector<protocol::Transfer> rows;
  for (int i = 1; i <= count; ++i)
    rows.push_back(incoming_row(peer, i, protocol::TransferStatus::completed, 100, 100));
  AgentProcess agent = start(peer, binary, data, rows);
  std::atomic<bool> stop{false};
  asio::co_spawn(peer.io, peer.drain(), asio::detached);
  asio::co_spawn(peer.io, peer.ping(stop), asio::detached);
  peer.io.run_for(5s);  // the first flush and its answer
  const std::uint64_t records = peer.received;
  const double cpu = cpu_seconds(agent.pid);
  const auto from = Clock::now();
  peer.io.run_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - from).count();
  std::printf("%d final incoming transfers, idle %.0f s: %.1f records/s, agent CPU %.2f %%%s\n",
              count, window, static_cast<double>(peer.received - records) / window,
              100.0 * (cpu_seconds(agent.pid) - cpu) / window,
              peer.ended ? " (session ended)" : "");
  stop = true;
  peer.connection.reset();
  return 0;
}

}  // namespace

// The agent's peer port, from its ready line.
std::uint16_t ready_port(const fs::path& data) {
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    std::ifstream in(data / "agent.out");
    std::string line;
    if (std::getline(in, line)) {
      const auto at = line.find("(TCP ");
      if (at != std::string::npos) return static_cast<std::uint16_t>(std::atoi(&line[at + 5]));
    }
    std::this_thread::sleep_for(50ms);
  }
  std::fprintf(stderr, "the agent did not become ready\n");
  std::exit(1);
}

// What the agent's log files hold: lines with `text`, and bytes.
std::pair<std::uint64_t, std::uint64_t> log_lines(const fs::path& data, const std::string& text) {
  std::uint64_t lines = 0, bytes = 0;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    if (entry.path().filename().string().rfind("agent.", 0) != 0) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      bytes += line.size() + 1;
      if (line.find(text) != std::string::npos) ++lines;
    }
  }
  return {lines, bytes};
}

// One session of the peer that dials: accepts every upload offered at 0 and
// hangs up after `length`.
asio::awaitable<void> short_session(Peer& peer, std::uint16_t port, Clock::duration length) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  transport::Connection connection = co_await transport::Connection::connect(
      std::move(socket), peer.keys.private_key, true, false, {10s, 20s});
  const Frame hello{Control{Control::Hello{{peer.id, "flood peer", "linux"}}}};
  co_await connection.send(hello);
  (void)co_await connection.recv();
  const Frame ready{Control{Control::Ready{transport::crypto::hex(connection.handshake_hash)}}};
  co_await connection.send(ready);
  (void)co_await connection.recv();
  const auto end = Clock::now() + length;
  auto answer = [&]() -> asio::awaitable<void> {
    for (;;) {
      const Frame frame = co_await connection.recv();
      const auto* control = std::get_if<Control>(&frame);
      if (!control) continue;
      std::string id;
      if (const auto* offer = std::get_if<Control::Offer>(control)) id = offer->id;
      if (const auto* state = std::get_if<Control::TransferState>(control)) id = state->id;
      if (id.empty()) continue;
      const Frame accepted{
          Control{Control::TransferState{id, protocol::TransferStatus::transferring, 0}}};
      co_await connection.send(accepted);
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, end);
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    co_await (answer() || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
  }
}

int reconnects(const std::string& binary, const fs::path& data, int uploads, int seconds) {
  Peer peer;
  std::vector<protocol::Transfer> rows;
  const std::string content(1000, 'u');
  for (int i = 1; i <= uploads; ++i) {
    protocol::Transfer t;
    t.id = numbered_id(i);
    t.peer_id = peer.id;
    t.direction = protocol::Direction::outgoing;
    t.name = "waiting.bin";
    t.size = content.size();
    t.sha256 = std::string(64, 'a');
    t.status = protocol::TransferStatus::awaiting_accept;
    t.created_at = 1'700'000'000'000 + i;
    rows.push_back(t);
    std::ofstream(data / "spool" / (t.id + ".send")) << content;
  }
  {
    const auto store = store::Store::open(data / "tavorin.sqlite3");
    store.pin({peer.id, "flood peer", "linux"}, transport::crypto::hex(peer.keys.public_key));
    insert_transfers(store, rows);
  }
  AgentProcess agent(binary, data, "");
  const std::uint16_t port = ready_port(data);
  const std::string text = "transfer stream starting";
  auto run_for = [&](Clock::duration window) {
    int sessions = 0;
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
      const auto next = Clock::now() + 200ms;
      try {
        peer.run(short_session(peer, port, 150ms));
        ++sessions;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_until(next);
    }
    return sessions;
  };
  run_for(2s);  // the first sessions: every upload accepted once
  const auto [lines_before, bytes_before] = log_lines(data, text);
  const auto from = Clock::now();
  const int sessions = run_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - from).count();
  const auto [lines_after, bytes_after] = log_lines(data, text);
  std::printf(
      "%d uploads, %d sessions in %.0f s (%.1f a second): %llu \"%s\" lines, %.2f a "
      "second; log %.0f bytes/s\n",
      uploads, sessions, window, sessions / window,
      static_cast<unsigned long long>(lines_after - lines_before), text.c_str(),
      static_cast<double>(lines_after - lines_before) / window,
      static_cast<double>(bytes_after - bytes_before) / window);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tavorin-agent> fragments|finals|reconnects [count] [seconds]\n",
                 argv[0]);
    return 2;
  }
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-flood-" + std::to_string(::getpid()));
  fs::create_directories(work / "spool");
  const std::string mode = argv[2];
  int status = 2;
  if (mode == "fragments") status = fragments(argv[1], work, argc > 3 ? std::atoi(argv[3]) : 32);
  if (mode == "reconnects")
    status = reconnects(argv[1], work, argc > 3 ? std::atoi(argv[3]) : 32,
                        argc > 4 ? std::atoi(argv[4]) : 30);
  if (mode == "finals")
    status = finals(argv[1], work, argc > 3 ? std::atoi(argv[3]) : 10'000,
                    argc > 4 ? std::atoi(argv[4]) : 30);
  fs::remove_all(work);
  return status;
}
