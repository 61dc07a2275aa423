// Throughput of full-size data records through two connections on loopback,
// set against the raw ChaCha20-Poly1305 seal+open rate of this machine, and
// the handshake rate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/connection.hpp"
#include "transport/identity.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using transport::Connection;

constexpr size_t kPayload = protocol::Frame::kMaxPayload;
constexpr size_t kRecord = kPayload + protocol::Frame::kDataHeader;
constexpr int kBatch = 64;

// One seal and one open of a full data record with the bare AEAD: the cost
// floor of moving one fragment through an encrypted link on one core.
class RawAead {
 public:
  RawAead() : plain_(kRecord, 0x42), sealed_(kRecord + 16), opened_(kRecord) { key_.fill(7); }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx_); }

  void seal_and_open(std::uint64_t counter) {
    std::uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    int len = 0;
    EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), iv);
    EVP_EncryptUpdate(ctx_, sealed_.data(), &len, plain_.data(), static_cast<int>(kRecord));
    EVP_EncryptFinal_ex(ctx_, sealed_.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, sealed_.data() + kRecord);
    EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_.data(), iv);
    EVP_DecryptUpdate(ctx_, opened_.data(), &len, sealed_.data(), static_cast<int>(kRecord));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, sealed_.data() + kRecord);
    if (EVP_DecryptFinal_ex(ctx_, opened_.data() + len, &len) != 1) std::abort();
    benchmark::DoNotOptimize(opened_.data());
  }

  // Payload bytes per second, measured for about `span`.
  double rate(std::chrono::milliseconds span) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    while (std::chrono::steady_clock::now() - start < span) seal_and_open(n++);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(n * kPayload) / seconds;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key_{};
  std::vector<std::uint8_t> plain_, sealed_, opened_;
};

void BM_RawAeadSealOpen(benchmark::State& state) {
  RawAead aead;
  std::uint64_t n = 0;
  for (auto _ : state) aead.seal_and_open(n++);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_RawAeadSealOpen);

// An io_context on a few threads, as the agent runs it.
class Loop {
 public:
  explicit Loop(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

struct Endpoints {
  std::optional<Connection> initiator;
  std::optional<Connection> responder;
};

// Dials from `near` and accepts on `far`: the sockets, and so the
// connections, live on those two runtimes.
Endpoints open_pair(Loop& near, Loop& far, tcp::acceptor& acceptor, const transport::KeyPair& a,
                    const transport::KeyPair& b) {
  auto dial = [&]() -> asio::awaitable<std::optional<Connection>> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_return co_await Connection::connect(std::move(s), a.private_key, true, false);
  };
  auto accept = [&]() -> asio::awaitable<std::optional<Connection>> {
    co_return co_await Connection::connect(co_await acceptor.async_accept(asio::use_awaitable),
                                           b.private_key, false, false);
  };
  auto accepted = asio::co_spawn(far.io(), accept(), asio::use_future);
  auto dialled = asio::co_spawn(near.io(), dial(), asio::use_future);
  return Endpoints{dialled.get(), accepted.get()};
}

// One-way bulk transfer. Both ends share one runtime (as in one process), or
// each end has its own (as two agents have), which lets sealing and opening
// overlap.
void BM_ConnectionDataThroughput(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Loop near(threads);
  std::optional<Loop> other;
  if (state.range(1) != 0) other.emplace(threads);
  Loop& far = other ? *other : near;
  tcp::acceptor acceptor(far.io(), {asio::ip::address_v4::loopback(), 0});
  const auto a = transport::keypair();
  const auto b = transport::keypair();
  Endpoints ends = open_pair(near, far, acceptor, a, b);

  protocol::FrameData data;
  data.data.assign(kPayload, 0x42);
  const protocol::Frame frame{std::move(data)};

  auto send = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) co_await ends.initiator->send(frame);
  };
  auto receive = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await ends.responder->recv());
  };
  auto batch = [&] {
    auto sent = asio::co_spawn(near.io(), send(), asio::use_future);
    auto received = asio::co_spawn(far.io(), receive(), asio::use_future);
    sent.get();
    received.get();
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) batch();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto bytes = state.iterations() * kBatch * kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));

  // The floor measured in the same run, so the ratio means the same on any machine.
  const double link = static_cast<double>(bytes) / seconds;
  const double raw = RawAead().rate(std::chrono::milliseconds(300));
  state.counters["link_MBps"] = link / 1e6;
  state.counters["raw_aead_MBps"] = raw / 1e6;
  state.counters["ratio"] = link / raw;
}
BENCHMARK(BM_ConnectionDataThroughput)
    ->ArgNames({"threads", "two_runtimes"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->MinTime(1.0)  // short runs swing with scheduler noise
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Handshake(benchmark::State& state) {
  Loop loop(2);
  tcp::acceptor acceptor(loop.io(), {asio::ip::address_v4::loopback(), 0});
  const auto a = transport::keypair();
  const auto b = transport::keypair();
  for (auto _ : state) benchmark::DoNotOptimize(open_pair(loop, loop, acceptor, a, b));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake)->UseRealTime();

}  // namespace
