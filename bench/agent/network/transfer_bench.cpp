// A file between two in-process engines over loopback, against two baselines
// on the same disk in the same run:
//   BM_EngineTransfer   from the receiver's accept until its durable offset
//                       reaches the size; `completed_s` is the time until both
//                       sides are completed (check and publication included),
//                       `rss_growth_MiB` the peak resident growth meanwhile.
//   BM_ProtocolCeiling  the same bytes through two raw connections as
//                       61,440-byte data frames, one acknowledged round trip
//                       and one fsync per MiB on the receiver.
//   BM_TcpCopy          a plain TCP copy with one fsync per MiB.
// The size is $TAVORIN_BENCH_BYTES (default 1 GiB); every file is removed after
// its run.
//
//   network_bench --benchmark_filter='Transfer|Ceiling|TcpCopy' --benchmark_repetitions=3
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/files/primitives.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace network_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Control;
using protocol::Transfer;
using protocol::TransferStatus;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::size_t kFragment = protocol::Frame::kMaxPayload;

std::uint64_t bench_bytes() {
  const char* env = std::getenv("TAVORIN_BENCH_BYTES");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 1024 * kMiB;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The file every run sends, written once per process and synced, so its write
// does not compete with a run; removed when the process ends.
struct Source {
  BenchDir dir{"tavorin-transfer-source"};
  fs::path path = dir.path() / "source.bin";
  std::uint64_t size = bench_bytes();
  std::string sha256;

  Source() {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("open source");
    std::vector<std::uint8_t> piece(kMiB);
    std::uint32_t x = 12345;
    for (std::uint64_t at = 0; at < size; at += kMiB) {
      for (auto& b : piece) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
      }
      const auto n = static_cast<std::size_t>(std::min(kMiB, size - at));
      if (::pwrite(fd, piece.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
        fail("write source");
    }
    if (::fsync(fd) != 0) fail("sync source");
    ::close(fd);
    sha256 = files::hash_file(path);
  }
};

Source& source() {
  static Source s;
  return s;
}

// Opens `path` for reading or for a fresh write.
int open_file(const fs::path& path, bool write) {
  const int fd = write ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open " + path.string());
  return fd;
}

// One timed `copy(in, out)` of the source per iteration, into a fresh file in
// `folder` that is removed after it.
template <typename Copy>
void timed_copies(benchmark::State& st, const fs::path& folder, Copy copy) {
  const fs::path received = folder / "received.bin";
  for (auto _ : st) {
    const int in = open_file(source().path, false);
    const int out = open_file(received, true);
    const auto start = Clock::now();
    copy(in, out);
    st.SetIterationTime(seconds_since(start));
    ::close(in);
    ::close(out);
    fs::remove(received);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * source().size));
}

// --- Resident memory ---

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return 0;
}

// Resets the peak to the current resident size and returns that size.
long reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

// --- Engines ---

// Two paired agents with their engines on both ends of one link.
struct EngineSetup {
  Runtime rt;
  BenchDir dir{"tavorin-engine-transfer"};
  Agent sender{dir.path() / "sender", state::Timing{}};
  Agent receiver{dir.path() / "receiver", state::Timing{}};
  Link link = connect(rt, sender.keys.private_key, receiver.keys.private_key);
  std::optional<Engine> sending;
  std::optional<Engine> receiving;

  EngineSetup() {
    pair(sender, receiver);
    const std::string token(64, '1');
    sending.emplace(rt, sender.state, *link.initiator, receiver.device.id, token);
    receiving.emplace(rt, receiver.state, *link.responder, sender.device.id, token);
  }
  ~EngineSetup() {
    sending.reset();
    receiving.reset();
  }

  // An upload of the source awaiting the receiver's accept, offered at once.
  Transfer offer() {
    Transfer t;
    t.id = protocol::new_uuid();
    t.peer_id = receiver.device.id;
    t.direction = protocol::Direction::outgoing;
    t.name = "big.bin";
    t.size = source().size;
    t.sha256 = source().sha256;
    t.status = TransferStatus::awaiting_accept;
    t.created_at = protocol::now_ms();
    sender.state->store.reserve(t);
    fs::create_hard_link(source().path, sender.data_dir / "spool" / (t.id + ".send"));
    sender.state->outbox.notify_all();
    return t;
  }

  bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline || sending->ended() || receiving->ended()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Waits on the receiver's change notices (one per durable chunk) until the
  // stored offset is the size.
  bool until_durable(runtime::Broadcast::Receiver& notices, const Transfer& t) {
    for (;;) {
      if (receiver.state->store.transfer(t.id).offset == t.size) return true;
      auto got = rt.run(runtime::with_timeout(30s, notices.recv()));
      if (!got || receiving->ended()) return false;
    }
  }

  // Removes the received file and anything a failed run left.
  void clean() {
    for (const auto* folder : {&receiver.data_dir, &sender.data_dir})
      for (const char* sub : {"downloads", "spool"})
        for (const auto& entry : fs::directory_iterator(*folder / sub)) fs::remove(entry.path());
  }
};

void BM_EngineTransfer(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  source();
  EngineSetup s;
  double completed = 0;
  long growth_kib = 0;
  for (auto _ : st) {
    const Transfer t = s.offer();
    const bool offered = s.until(
        [&] {
          return s.receiver.state->store.transfer_exists(t.id) &&
                 s.receiver.state->store.transfer(t.id).status == TransferStatus::offered;
        },
        10s);
    if (!offered) return st.SkipWithError("the offer did not arrive");
    auto notices = s.receiver.state->events.subscribe();
    const long before_kib = reset_peak_kib();

    const auto start = Clock::now();
    s.rt.run(s.receiver.state->transfer_action(t.id, "accept"));
    if (!s.until_durable(notices, t)) return st.SkipWithError("the file did not arrive");
    st.SetIterationTime(seconds_since(start));
    const bool both = s.until(
        [&] {
          return s.sender.state->store.transfer(t.id).status == TransferStatus::completed &&
                 s.receiver.state->store.transfer(t.id).status == TransferStatus::completed;
        },
        120s);
    if (!both) return st.SkipWithError("the transfer did not complete on both sides");
    completed += seconds_since(start);
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before_kib);
    s.clean();
  }
  st.counters["completed_s"] = completed / static_cast<double>(st.iterations());
  st.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * source().size));
}
BENCHMARK(BM_EngineTransfer)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- The protocol's ceiling ---

asio::awaitable<void> send_frames(transport::Connection& link, int fd, std::uint64_t size) {
  const protocol::Uuid id = protocol::new_uuid_bytes();
  std::vector<std::uint8_t> chunk(kMiB);
  for (std::uint64_t start = 0; start < size; start += kMiB) {
    const auto n = static_cast<std::size_t>(std::min(kMiB, size - start));
    if (::pread(fd, chunk.data(), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n))
      fail("read source");
    for (std::size_t at = 0; at < n; at += kFragment) {
      const std::size_t length = std::min(kFragment, n - at);
      protocol::FrameData data{id, start + at, at + length == n, {}};
      data.data.assign(chunk.begin() + static_cast<std::ptrdiff_t>(at),
                       chunk.begin() + static_cast<std::ptrdiff_t>(at + length));
      const protocol::Frame fragment{std::move(data)};
      co_await link.send(fragment);
    }
    // The receiver's report of the durable chunk end.
    const protocol::Frame report = co_await link.recv();
    benchmark::DoNotOptimize(&report);
  }
}

asio::awaitable<void> receive_frames(transport::Connection& link, int fd, std::uint64_t size) {
  std::uint64_t durable = 0;
  while (durable < size) {
    const protocol::Frame frame = co_await link.recv();
    const auto& data = std::get<protocol::FrameData>(frame);
    const auto n = static_cast<ssize_t>(data.data.size());
    if (::pwrite(fd, data.data.data(), data.data.size(), static_cast<off_t>(data.offset)) != n)
      fail("write");
    if (!data.last) continue;
    if (::fsync(fd) != 0) fail("sync");
    durable = data.offset + data.data.size();
    const Control report = Control::TransferState{protocol::uuid_to_text(data.id),
                                                  TransferStatus::transferring, durable};
    co_await link.control(report);
  }
}

void BM_ProtocolCeiling(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  using namespace asio::experimental::awaitable_operators;
  const Source& from = source();
  Runtime rt;
  BenchDir dir("tavorin-protocol-ceiling");
  const auto a = transport::keypair();
  const auto b = transport::keypair();
  Link link = connect(rt, a.private_key, b.private_key);
  timed_copies(st, dir.path(), [&](int in, int out) {
    rt.run([&]() -> asio::awaitable<void> {
      co_await (send_frames(*link.initiator, in, from.size) &&
                receive_frames(*link.responder, out, from.size));
    }());
  });
}
BENCHMARK(BM_ProtocolCeiling)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- A plain TCP copy ---

void send_plain(int socket, int fd, std::uint64_t size) {
  std::vector<std::uint8_t> chunk(kMiB);
  for (std::uint64_t start = 0; start < size; start += kMiB) {
    const auto n = static_cast<std::size_t>(std::min(kMiB, size - start));
    if (::pread(fd, chunk.data(), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n))
      fail("read source");
    for (std::size_t at = 0; at < n;) {
      const ssize_t sent = ::send(socket, chunk.data() + at, n - at, MSG_NOSIGNAL);
      if (sent <= 0) fail("send");
      at += static_cast<std::size_t>(sent);
    }
  }
}

void receive_plain(int socket, int fd, std::uint64_t size) {
  std::vector<std::uint8_t> chunk(kMiB);
  for (std::uint64_t start = 0; start < size; start += kMiB) {
    const auto n = static_cast<std::size_t>(std::min(kMiB, size - start));
    for (std::size_t at = 0; at < n;) {
      const ssize_t got = ::recv(socket, chunk.data() + at, n - at, 0);
      if (got <= 0) fail("recv");
      at += static_cast<std::size_t>(got);
    }
    if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(start)) != static_cast<ssize_t>(n))
      fail("write");
    if (::fsync(fd) != 0) fail("sync");
  }
}

void BM_TcpCopy(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  using asio::ip::tcp;
  const Source& from = source();
  BenchDir dir("tavorin-tcp-copy");
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  timed_copies(st, dir.path(), [&](int in, int out) {
    std::thread sender([&] { send_plain(client.native_handle(), in, from.size); });
    receive_plain(server.native_handle(), out, from.size);
    sender.join();
  });
}
BENCHMARK(BM_TcpCopy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace network_bench
