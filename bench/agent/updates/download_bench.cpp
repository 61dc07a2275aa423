// Release::download of a 256 MiB package from the loopback release site
// against the same GET written to a file with one sync and no hashing, in the
// same run. BM_DownloadRatio reports download / baseline throughput, and the
// download reports how far the peak resident memory rose during it (the
// package must never be held in memory). Files go to $TAVORIN_BENCH_DIR
// (default: the system temporary folder); use a folder on a real disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/updates/release.hpp"
#include "fake_site.hpp"
#include "transport/crypto.hpp"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBlock = 65536;
constexpr uint64_t kBlocks = 4096;  // 256 MiB
constexpr uint64_t kSize = kBlock * kBlocks;

fs::path bench_root() {
  const char* env = std::getenv("TAVORIN_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  std::string tmpl = (base / "tavorin-updates-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Kilobytes of a /proc/self/status line ("VmHWM", "VmRSS").
uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line[key.size()] == ':')
      return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts a new peak-memory measurement from the current resident size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Setup {
  fs::path root = bench_root();
  fake::Site site;
  upgrade::Config config;
  updates::Release release{.version = updates::parse_version("9.0.0")};

  Setup() {
    fake::clear_proxy_environment();
    std::string block(kBlock, '\0');
    uint32_t x = 12345;
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    transport::crypto::Sha256 hash;
    for (uint64_t i = 0; i < kBlocks; ++i) hash.update(transport::crypto::bytes_of(block));
    const std::string digest = transport::crypto::hex(hash.finish());
    // Constructed, not assigned: GCC 12 reports a false overlap at -O3 for a
    // short literal assigned to a string.
    config = {
        .release_base = site.base(), .api_base = site.base(), .account = "a", .repository = "r"};
    std::string metadata = R"({"tag_name":"v9.0.0","draft":false,"published_at":"x",)";
    metadata += R"("assets":[{"name":")";
    metadata += release.package_name();
    metadata += R"(","size":)";
    metadata += std::to_string(kSize);
    metadata += R"(,"state":"uploaded","digest":"sha256:)";
    metadata += digest;
    metadata += R"("}]})";
    site.answer("/repos/a/r/releases/tags/v9.0.0", {.body = metadata});
    site.answer(package_path(), {.body = block, .repeat = kBlocks});
  }
  ~Setup() { fs::remove_all(root); }

  std::string package_path() const {
    std::string path = "/downloads/";
    path += release.tag();
    path += "/";
    path += release.package_name();
    return path;
  }
  files::File fresh_file() const {
    const fs::path path = root / "package.zip";
    fs::remove(path);
    return files::create_new(path);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double download_seconds = 0;
double baseline_seconds = 0;

void BM_Download(benchmark::State& state) {
  Setup& s = setup();
  uint64_t growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    files::File file = s.fresh_file();
    const uint64_t before = status_kib("VmRSS");
    reset_peak();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    s.release.download(s.config, file);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    download_seconds =
        download_seconds == 0 ? took.count() : std::min(download_seconds, took.count());
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The same GET through the same client, written straight to a file with one sync at the end.
void BM_PlainGetBaseline(benchmark::State& state) {
  Setup& s = setup();
  struct Write : upgrade::Body {
    const files::File* file = nullptr;
    uint64_t offset = 0;
    void begin(long) override {}
    void feed(std::span<const std::uint8_t> piece) override {
      files::write_at(*file, offset, piece);
      offset += piece.size();
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    files::File file = s.fresh_file();
    Write body;
    body.file = &file;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::string url = s.site.base();
    url += s.package_path();
    updates::http(s.config).get(url, {"Accept-Encoding: identity"}, body);
    files::sync(file);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    baseline_seconds =
        baseline_seconds == 0 ? took.count() : std::min(baseline_seconds, took.count());
    if (body.offset != kSize) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Throughput of the verified download as a share of the baseline's (best runs).
void BM_DownloadRatio(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(download_seconds);
  state.counters["ratio"] = download_seconds > 0 ? baseline_seconds / download_seconds : 0;
}

BENCHMARK(BM_PlainGetBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DownloadRatio)->Iterations(1);

}  // namespace
