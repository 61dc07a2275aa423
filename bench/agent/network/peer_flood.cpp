// A hostile paired peer against a real agent process on loopback, for the
// costs a peer drives while the user does little or nothing. Each mode seeds a
// fresh data directory, starts the agent, which dials the peer at once, and
// prints what it measured:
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
//   peer_flood <tavorin-agent> reconnects [uploads] [seconds] [chats]   (32, 30, 0)
//     Uploads waiting for the peer, which dials the agent five times a second,
//     answers every offer as accepted at 0 and hangs up 200 ms later; `chats`
//     earlier chats from the peer are stored. Prints the sessions, the
//     "transfer stream starting" lines and the log bytes the agent wrote per
//     second over the window, and the agent's CPU share over it.
//
//   peer_flood <tavorin-agent> room-transfers [offers]   (10,200)
//     A friend holds 20,000 chats, 50 completed transfers and 1 rejected
//     offer; the peer, with no chats, fails its own offers (an offer and at
//     once one data fragment, before any acceptance). What each keeps.
//
//   peer_flood <tavorin-agent> room-chats [chats]   (51,000)
//     A friend holds 50,000 chats and 2,000 transfers; the peer sends chats.
//     What each keeps.
//
//   peer_flood <tavorin-agent> offers [offers at the limit]   (2,000)
//     From an empty transfer history the peer fails offers up to the history
//     limit (10,000 rows), then goes on failing them there: offers per second
//     over the first 500 and at the limit, and their ratio. Then the user's
//     GET /api/v1/transfers (one every 50 ms) while the agent is idle at the
//     limit, and during as many more offers: p50 and p99, and the aim
//     (p99 during the flood at most 3 x the idle p99 + 20 ms).
//
//   peer_flood <tavorin-agent> cancels [rounds] [transfers]   (12, 32)
//     Each round the peer offers transfers of 2 MiB, the user accepts them,
//     the peer sends 1 MiB - 1 B of each one's first chunk, and the user
//     cancels them all through the API. The agent's VmRSS and descriptors
//     after each round, against the start.
//
// The data directory goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed
// at the end. The agent dials the peer, which listens on 127.0.0.1, except in
// "reconnects", where the peer dials the agent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flood_support.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/uuid.hpp"
#include "transport/crypto.hpp"

namespace {

using namespace flood;
using namespace std::chrono_literals;
using protocol::Control;
using protocol::Direction;
using protocol::Frame;
using protocol::TransferStatus;

constexpr std::uint64_t kFragment = protocol::Frame::kMaxPayload;

// Counts what the agent sends until the connection ends.
struct Drain {
  std::atomic<std::uint64_t> received{0};
  std::set<std::string> chunk_ends;  // transfers reported past offset 0
  std::atomic<bool> ended{false};
  std::atomic<bool> acked{false};  // a chat acknowledgement came

  asio::awaitable<void> run(transport::Connection& connection) {
    try {
      for (;;) {
        Frame frame = co_await connection.recv();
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
};

asio::awaitable<void> ping(Peer& peer, const std::atomic<bool>& stop, const Drain& drain) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop && !drain.ended) {
    timer.expires_after(2s);
    co_await timer.async_wait(asio::use_awaitable);
    const Frame ping{Control{Control::Ping{}}};
    co_await peer.connection->send(ping);
  }
}

// Seeds the data directory, starts the agent and sets the session up.
AgentProcess start(Peer& peer, const std::string& binary, const fs::path& data, Seed rows) {
  rows.paired.push_back(peer.trust());
  seed(data / "tavorin.sqlite3", rows);
  AgentProcess agent = start_agent(binary, data, peer.address());
  peer.run(peer.accept());
  return agent;
}

int fragments(const std::string& binary, const fs::path& data, int count) {
  Peer peer;
  Seed rows;
  for (int i = 1; i <= count; ++i) {
    rows.transfers.push_back(
        incoming_row(peer.id, numbered_id(i), TransferStatus::transferring, 2 * kMiB, 0));
    std::ofstream(data / "spool" / (rows.transfers.back().id + ".part"));
  }
  const auto transfers = rows.transfers;
  AgentProcess agent = start(peer, binary, data, std::move(rows));
  Drain drain;
  asio::co_spawn(peer.io, drain.run(*peer.connection), asio::detached);
  std::this_thread::sleep_for(1s);
  peer.io.poll();
  const long before = status_kib(agent.pid(), "VmRSS");
  std::printf("agent RSS before: %ld KiB\n", before);

  const auto started = Clock::now();
  peer.run([&]() -> asio::awaitable<void> {
    for (const auto& t : transfers) {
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
  while (!drain.acked && !drain.ended) peer.io.run_for(100ms);
  const long held = status_kib(agent.pid(), "VmRSS");
  std::printf("agent RSS with %d chunks held: %ld KiB (+%ld KiB) after %.1f s\n", count, held,
              held - before, std::chrono::duration<double>(Clock::now() - started).count());

  peer.run([&]() -> asio::awaitable<void> {
    for (const auto& t : transfers) {
      const Frame last{protocol::FrameData{protocol::read_uuid(t.id), kMiB - 1, true, {0x5a}}};
      co_await peer.connection->send(last);
    }
  }());
  const auto until = Clock::now() + 120s;
  while (drain.chunk_ends.size() < static_cast<std::size_t>(count) && Clock::now() < until)
    peer.io.run_for(100ms);
  peer.io.run_for(2s);
  const long after = status_kib(agent.pid(), "VmRSS");
  std::printf("agent RSS after %zu chunk ends: %ld KiB (+%ld KiB)\n", drain.chunk_ends.size(),
              after, after - before);

  peer.connection.reset();
  std::this_thread::sleep_for(3s);
  const long closed = status_kib(agent.pid(), "VmRSS");
  std::printf("agent RSS after the session ended: %ld KiB (+%ld KiB); peak %ld KiB\n", closed,
              closed - before, status_kib(agent.pid(), "VmHWM"));
  return 0;
}

int finals(const std::string& binary, const fs::path& data, int count, int seconds) {
  Peer peer;
  Seed rows;
  for (int i = 1; i <= count; ++i)
    rows.transfers.push_back(
        incoming_row(peer.id, numbered_id(i), TransferStatus::completed, 100, 100));
  AgentProcess agent = start(peer, binary, data, std::move(rows));
  std::atomic<bool> stop{false};
  Drain drain;
  asio::co_spawn(peer.io, drain.run(*peer.connection), asio::detached);
  asio::co_spawn(peer.io, ping(peer, stop, drain), asio::detached);
  peer.io.run_for(5s);  // the first flush and its answer
  const std::uint64_t records = drain.received;
  const double cpu = cpu_seconds(agent.pid());
  const auto from = Clock::now();
  peer.io.run_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - from).count();
  std::printf("%d final incoming transfers, idle %.0f s: %.1f records/s, agent CPU %.2f %%%s\n",
              count, window, static_cast<double>(drain.received - records) / window,
              100.0 * (cpu_seconds(agent.pid()) - cpu) / window,
              drain.ended ? " (session ended)" : "");
  stop = true;
  peer.connection.reset();
  return 0;
}

// --- The history limits ---

const std::string kFriend(64, 'f');

// The peer's failed offers numbered `from`.. (`count` of them), one after the
// other: an offer, at once one data fragment before any acceptance, which
// fails it, and the failed state read back. Each one's end time, in order.
std::vector<Clock::time_point> failed_offers(Peer& peer, int from, int count) {
  std::vector<Clock::time_point> ends;
  peer.run([&]() -> asio::awaitable<void> {
    for (int n = from; n < from + count; ++n) {
      const std::string id = numbered_id(n);
      const Frame offer{Control{
          Control::Offer{id, "flood.bin", 1000, std::string(64, 'a'), 1'700'000'000'000, false}}};
      const Frame data{protocol::FrameData{protocol::read_uuid(id), 0, true, {0x5a}}};
      co_await peer.connection->send(offer);
      co_await peer.connection->send(data);
      for (bool failed = false; !failed;) {
        Frame frame = co_await peer.connection->recv();
        const auto* control = std::get_if<Control>(&frame);
        const auto* state = control ? std::get_if<Control::TransferState>(control) : nullptr;
        failed = state && state->id == id && state->status == TransferStatus::failed;
      }
      ends.push_back(Clock::now());
    }
  }());
  return ends;
}

// Offers a second over the offers that ended in [first, last).
double rate(const std::vector<Clock::time_point>& ends, std::size_t first, std::size_t last,
            Clock::time_point started) {
  const auto from = first == 0 ? started : ends[first - 1];
  return static_cast<double>(last - first) /
         std::chrono::duration<double>(ends[last - 1] - from).count();
}

protocol::Message friend_chat(int n) {
  return {numbered_id(n, "40000000"), kFriend,
          Direction::incoming,        "hi " + std::to_string(n),
          1'700'000'000'000 + n,      protocol::MessageStatus::sent};
}

// A friend known by its rows alone: chats, completed transfers and rejected
// offers, all incoming.
Seed friend_history(int chats, int completed, int rejected) {
  Seed rows;
  rows.paired.push_back({{kFriend, "friend", "linux"}, std::string(64, 'e'), 1, false});
  for (int i = 1; i <= chats; ++i) rows.messages.push_back(friend_chat(i));
  for (int i = 1; i <= completed + rejected; ++i)
    rows.transfers.push_back(
        incoming_row(kFriend, numbered_id(i, "50000000"),
                     i <= completed ? TransferStatus::completed : TransferStatus::rejected, 1000,
                     i <= completed ? 1000 : 0));
  return rows;
}

// What the friend kept of its `chats` and `transfers`, and what the flooder holds.
void print_kept(const fs::path& data, const std::string& flooder, int chats, int transfers) {
  const auto rows = [&](const char* table, const std::string& peer) {
    return static_cast<long long>(
        count(data / "tavorin.sqlite3",
              std::string("SELECT COUNT(*) FROM ") + table + " WHERE peer='" + peer + "'"));
  };
  std::printf(
      "friend keeps %lld of %d chats and %lld of %d transfers; the flooder holds %lld chats and "
      "%lld transfers\n",
      rows("messages", kFriend), chats, rows("transfers", kFriend), transfers,
      rows("messages", flooder), rows("transfers", flooder));
}

int room_transfers(const std::string& binary, const fs::path& data, int offers) {
  Peer peer;
  AgentProcess agent = start(peer, binary, data, friend_history(20'000, 50, 1));
  const auto started = Clock::now();
  const auto ends = failed_offers(peer, 1, offers);
  std::printf("%d failed offers in %.1f s; offers/s over the first 500: %.1f, the last 500: %.1f\n",
              offers, std::chrono::duration<double>(ends.back() - started).count(),
              rate(ends, 0, 500, started), rate(ends, ends.size() - 500, ends.size(), started));
  print_kept(data, peer.id, 20'000, 51);
  return 0;
}

int room_chats(const std::string& binary, const fs::path& data, int chats) {
  Peer peer;
  AgentProcess agent = start(peer, binary, data, friend_history(50'000, 2'000, 0));
  const auto started = Clock::now();
  // Up to 256 chats ahead of their acknowledgements, which come in order.
  peer.run([&]() -> asio::awaitable<void> {
    int sent = 0;
    int acked = 0;
    while (acked < chats) {
      for (; sent < chats && sent - acked < 256; ++sent) {
        const Frame chat{
            Control{Control::Chat{numbered_id(sent + 1, "60000000"),
                                  "flood " + std::to_string(sent), 1'700'000'000'000}}};
        co_await peer.connection->send(chat);
      }
      Frame frame = co_await peer.connection->recv();
      const auto* control = std::get_if<Control>(&frame);
      if (control && std::holds_alternative<Control::ChatAck>(*control)) ++acked;
    }
  }());
  std::printf("%d chats in %.1f s\n", chats,
              std::chrono::duration<double>(Clock::now() - started).count());
  print_kept(data, peer.id, 50'000, 2'000);
  return 0;
}

// The user's list, one request every 50 ms until `stop`: each one's time in ms.
std::vector<double> poll_list(int port, const std::atomic<bool>& stop) {
  const Api api(port);
  std::vector<double> times;
  while (!stop) {
    const auto from = Clock::now();
    const auto answer = api.get("/api/v1/transfers");
    const auto took = Clock::now() - from;
    if (answer.status != 200) {
      std::fprintf(stderr, "list answered %d\n", answer.status);
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
    std::this_thread::sleep_for(50ms - std::min<Clock::duration>(took, 50ms));
  }
  return times;
}

int offers(const std::string& binary, const fs::path& data, int at_limit) {
  constexpr int kLimit = 10'000;
  Peer peer;
  AgentProcess agent = start(peer, binary, data, {});
  const int port = http_port(agent);

  const auto started = Clock::now();
  const auto filling = failed_offers(peer, 1, kLimit);
  const auto limit_from = Clock::now();
  const auto at = failed_offers(peer, kLimit + 1, at_limit);
  const double empty = rate(filling, 0, 500, started);
  const double full = rate(at, 0, at.size(), limit_from);
  std::printf(
      "offers/s with an empty history (first 500): %.1f; at the limit (%d, %lld rows "
      "stored): %.1f; ratio %.2f\n",
      empty, at_limit,
      static_cast<long long>(count(data / "tavorin.sqlite3", "SELECT COUNT(*) FROM transfers")),
      full, full / empty);

  // Idle at the limit: the peer pings, the user lists.
  std::atomic<bool> stop{false};
  auto idle = std::async(std::launch::async, poll_list, port, std::cref(stop));
  const auto until = Clock::now() + 15s;
  while (Clock::now() < until) {
    peer.run(peer.settled());
    std::this_thread::sleep_for(2s);
  }
  stop = true;
  const auto idle_times = idle.get();

  stop = false;
  auto busy = std::async(std::launch::async, poll_list, port, std::cref(stop));
  const auto flood_from = Clock::now();
  const auto during = failed_offers(peer, kLimit + at_limit + 1, at_limit);
  stop = true;
  const auto busy_times = busy.get();
  const double idle_p99 = percentile(idle_times, 99);
  const double busy_p99 = percentile(busy_times, 99);
  std::printf(
      "GET /api/v1/transfers at %d rows: idle p50 %.1f ms p99 %.1f ms (%zu); during the "
      "flood (%.1f offers/s) p50 %.1f ms p99 %.1f ms (%zu); aim p99 <= %.1f ms: %s\n",
      kLimit, percentile(idle_times, 50), idle_p99, idle_times.size(),
      rate(during, 0, during.size(), flood_from), percentile(busy_times, 50), busy_p99,
      busy_times.size(), 3 * idle_p99 + 20, busy_p99 <= 3 * idle_p99 + 20 ? "met" : "missed");
  return 0;
}

int cancels(const std::string& binary, const fs::path& data, int rounds, int count) {
  Peer peer;
  AgentProcess agent = start(peer, binary, data, {});
  const Api api(http_port(agent));
  peer.run(peer.settled());
  const long start_rss = status_kib(agent.pid(), "VmRSS");
  const int start_fds = open_descriptors(agent.pid());
  std::printf("start: RSS %ld KiB, %d descriptors\n", start_rss, start_fds);
  int n = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(numbered_id(++n));
    peer.run([&]() -> asio::awaitable<void> {
      for (const auto& id : ids) {
        const Frame offer{Control{Control::Offer{id, "held.bin", 2 * kMiB, std::string(64, 'a'),
                                                 1'700'000'000'000, false}}};
        co_await peer.connection->send(offer);
      }
      co_await peer.settled();
    }());
    for (const auto& id : ids)
      if (api.post("/api/v1/transfers/" + id + "/accept").status != 200)
        std::fprintf(stderr, "accept of %s refused\n", id.c_str());
    peer.run([&]() -> asio::awaitable<void> {
      for (const auto& id : ids) {
        const protocol::Uuid uuid = protocol::read_uuid(id);
        for (std::uint64_t at = 0; at < kMiB - 1; at += kFragment) {
          const std::uint64_t length = std::min(kFragment, kMiB - 1 - at);
          const Frame fragment{
              protocol::FrameData{uuid, at, false, std::vector<std::uint8_t>(length, 0x5a)}};
          co_await peer.connection->send(fragment);
        }
      }
      co_await peer.settled();
    }());
    const long held = status_kib(agent.pid(), "VmRSS");
    const int held_fds = open_descriptors(agent.pid());
    for (const auto& id : ids)
      if (api.post("/api/v1/transfers/" + id + "/cancel").status != 200)
        std::fprintf(stderr, "cancel of %s refused\n", id.c_str());
    const bool alive = peer.run(peer.settled());
    const long rss = status_kib(agent.pid(), "VmRSS");
    const int fds = open_descriptors(agent.pid());
    std::printf(
        "round %2d: with %d chunks held RSS %+ld KiB, %+d descriptors; after the cancels "
        "RSS %+ld KiB, %+d descriptors%s\n",
        round, count, held - start_rss, held_fds - start_fds, rss - start_rss, fds - start_fds,
        alive ? "" : " (session ended)");
  }
  return 0;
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
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  transport::Connection connection = co_await transport::Connection::connect(
      std::move(socket), peer.keys.private_key, true, false, {10s, 20s});
  const Frame hello{Control{Control::Hello{peer.device()}}};
  co_await connection.send(hello);
  (void)co_await connection.recv();
  const Frame ready{Control{Control::Ready{transport::crypto::hex(connection.handshake_hash)}}};
  co_await connection.send(ready);
  (void)co_await connection.recv();
  auto answer = [&]() -> asio::awaitable<void> {
    for (;;) {
      const Frame frame = co_await connection.recv();
      const auto* control = std::get_if<Control>(&frame);
      if (!control) continue;
      std::string id;
      if (const auto* offer = std::get_if<Control::Offer>(control)) id = offer->id;
      if (const auto* state = std::get_if<Control::TransferState>(control)) id = state->id;
      if (id.empty()) continue;
      const Frame accepted{Control{Control::TransferState{id, TransferStatus::transferring, 0}}};
      co_await connection.send(accepted);
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + length);
  using namespace boost::asio::experimental::awaitable_operators;
  try {
    co_await (answer() || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
  }
}

int reconnects(const std::string& binary, const fs::path& data, int uploads, int seconds,
               int chats) {
  Peer peer;
  Seed rows;
  rows.paired.push_back(peer.trust());
  for (int i = 1; i <= chats; ++i) {
    protocol::Message chat = friend_chat(i);
    chat.peer_id = peer.id;
    rows.messages.push_back(std::move(chat));
  }
  const std::string content(1000, 'u');
  for (int i = 1; i <= uploads; ++i) {
    protocol::Transfer t;
    t.id = numbered_id(i);
    t.peer_id = peer.id;
    t.direction = Direction::outgoing;
    t.name = "waiting.bin";
    t.size = content.size();
    t.sha256 = std::string(64, 'a');
    t.status = TransferStatus::awaiting_accept;
    t.created_at = 1'700'000'000'000 + i;
    rows.transfers.push_back(t);
    std::ofstream(data / "spool" / (t.id + ".send")) << content;
  }
  seed(data / "tavorin.sqlite3", rows);
  AgentProcess agent = start_agent(binary, data, "");
  const auto ports = agent.ready();
  if (!ports) {
    std::fprintf(stderr, "the agent did not become ready\n");
    return 1;
  }
  const std::string text = "transfer stream starting";
  auto run_for = [&](Clock::duration window) {
    int sessions = 0;
    const auto until = Clock::now() + window;
    while (Clock::now() < until) {
      const auto next = Clock::now() + 200ms;
      try {
        peer.run(short_session(peer, ports->tcp, 150ms));
        ++sessions;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_until(next);
    }
    return sessions;
  };
  run_for(2s);  // the first sessions: every upload accepted once
  const auto [lines_before, bytes_before] = log_lines(data, text);
  const double cpu_before = cpu_seconds(agent.pid());
  const auto from = Clock::now();
  const int sessions = run_for(std::chrono::seconds(seconds));
  const double window = std::chrono::duration<double>(Clock::now() - from).count();
  const double cpu = cpu_seconds(agent.pid()) - cpu_before;
  const auto [lines_after, bytes_after] = log_lines(data, text);
  std::printf(
      "%d uploads, %d stored chats, %d sessions in %.0f s (%.1f a second): %llu \"%s\" lines, "
      "%.2f a second; log %.0f bytes/s; agent CPU %.1f %%\n",
      uploads, chats, sessions, window, sessions / window,
      static_cast<unsigned long long>(lines_after - lines_before), text.c_str(),
      static_cast<double>(lines_after - lines_before) / window,
      static_cast<double>(bytes_after - bytes_before) / window, 100.0 * cpu / window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tavorin-agent> fragments|finals|reconnects|room-transfers|room-chats|"
                 "offers|cancels [count...]\n",
                 argv[0]);
    return 2;
  }
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-flood-" + std::to_string(::getpid()));
  fs::create_directories(work / "spool");
  const std::string mode = argv[2];
  const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
  int status = 2;
  if (mode == "fragments") status = fragments(argv[1], work, arg(3, 32));
  if (mode == "finals") status = finals(argv[1], work, arg(3, 10'000), arg(4, 30));
  if (mode == "reconnects") status = reconnects(argv[1], work, arg(3, 32), arg(4, 30), arg(5, 0));
  if (mode == "room-transfers") status = room_transfers(argv[1], work, arg(3, 10'200));
  if (mode == "room-chats") status = room_chats(argv[1], work, arg(3, 51'000));
  if (mode == "offers") status = offers(argv[1], work, arg(3, 2'000));
  if (mode == "cancels") status = cancels(argv[1], work, arg(3, 12), arg(4, 32));
  fs::remove_all(work);
  return status;
}
