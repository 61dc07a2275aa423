// The receive path against plain pwrite + fsync, and file hashing against
// hashing the same bytes in memory. Files go to $TAVORIN_BENCH_DIR (default:
// the system temporary folder); use a folder on a real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kReceiveSize = 256 * kMiB;
constexpr size_t kFragment = 61'440;
constexpr uint64_t kHashSize = 1024 * kMiB;

fs::path bench_root() {
  const char* env = std::getenv("TAVORIN_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "tavorin-files-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::vector<std::uint8_t> fill(size_t n) {
  std::vector<std::uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// A data directory with a store and one incoming transfer, reused by each run.
struct ReceiveSetup {
  fs::path root = bench_root();
  store::Store store;
  files::Context ctx;
  protocol::Transfer transfer;
  std::vector<std::uint8_t> data = fill(kMiB);

  ReceiveSetup()
      : store(
            (fs::create_directory(root / "spool"), store::Store::open(root / "tavorin.sqlite3"))) {
    ctx.data_dir = root;
    ctx.store = &store;
    transfer.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    transfer.peer_id = std::string(64, 'a');
    transfer.direction = protocol::Direction::incoming;
    transfer.name = "big.bin";
    transfer.size = kReceiveSize;
    transfer.status = protocol::TransferStatus::transferring;
    store.reserve(transfer);
  }
  ~ReceiveSetup() { fs::remove_all(root); }
};

// The engine's receive path: one receive state per transfer, so the partial
// file is opened once per chunk. With `kOpenPerFragment` the bare-position
// form instead, which opens the file for every fragment.
template <bool kOpenPerFragment>
void BM_ReceivePath(benchmark::State& state) {
  ReceiveSetup s;
  for (auto _ : state) {
    state.PauseTiming();
    files::remove_partial(s.ctx, s.transfer);
    auto t = s.transfer;
    t.offset = 0;
    files::create_partial(s.ctx, t);
    state.ResumeTiming();
    files::Receive rx;
    while (t.offset < t.size) {
      const uint64_t end = std::min(t.offset + kMiB, t.size);
      for (uint64_t at = t.offset; at < end; at += kFragment) {
        const uint64_t n = std::min<uint64_t>(kFragment, end - at);
        std::span<const std::uint8_t> piece(s.data.data() + (at % kMiB), n);
        if constexpr (kOpenPerFragment) {
          files::receive_fragment(s.ctx, t, rx.position, at, piece, at + n == end);
        } else {
          files::receive_fragment(s.ctx, t, rx, at, piece, at + n == end);
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReceiveSize));
}

// What the disk allows: 1 MiB written at once and synced, per MiB, into the same folder.
void BM_PwriteFsyncBaseline(benchmark::State& state) {
  ReceiveSetup s;
  const fs::path path = s.root / "spool" / "baseline.part";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    state.ResumeTiming();
    for (uint64_t at = 0; at < kReceiveSize; at += kMiB) {
      if (::pwrite(fd, s.data.data(), kMiB, static_cast<off_t>(at)) != static_cast<ssize_t>(kMiB))
        std::abort();
      if (::fsync(fd) != 0) std::abort();
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReceiveSize));
}

// The share of the store in the receive path: one saved offset per MiB.
void BM_SaveOffsetPerMiB(benchmark::State& state) {
  ReceiveSetup s;
  for (auto _ : state) {
    auto t = s.transfer;
    for (t.offset = kMiB; t.offset <= kReceiveSize; t.offset += kMiB) s.store.save_transfer(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReceiveSize));
}

struct HashSetup {
  fs::path root = bench_root();
  fs::path path = root / "hash.bin";
  std::vector<std::uint8_t> bytes = fill(kHashSize);
  HashSetup() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      std::abort();
    ::close(fd);
  }
  ~HashSetup() { fs::remove_all(root); }
};

HashSetup& hash_setup() {
  static HashSetup s;
  return s;
}

void BM_HashFile(benchmark::State& state) {
  auto& s = hash_setup();
  files::hash_file(s.path);  // warm the page cache
  for (auto _ : state) benchmark::DoNotOptimize(files::hash_file(s.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashSize));
}

void BM_Sha256InMemory(benchmark::State& state) {
  auto& s = hash_setup();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  for (auto _ : state) {
    EVP_Digest(s.bytes.data(), s.bytes.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashSize));
}

BENCHMARK(BM_ReceivePath<false>)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReceivePath<true>)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PwriteFsyncBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SaveOffsetPerMiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
