// What the day's log file keeps under a flood and on a full disk, through the
// agent's own log (its queue, writer thread and daily file), at full size:
//
//   log_floods cap
//     INFO lines until the day's file (64 MiB) is full, then one WARN "peer
//     handshakes at their limit" and one ERROR. Prints the file's size, whether
//     the WARN and the ERROR are in it, and its final line.
//
//   log_floods full-disk [lines]   (3,000; root: mounts a tmpfs of its own)
//     The log's filesystem (256 KiB) fills while `lines` lines are written, a
//     third before, a third while it is full, a third once space is back.
//     Prints the lines in the file, those that are not whole (cut, or glued to
//     the next), the count the file gives of the lines dropped, and the lines
//     lost without a count.
//
// The work folder goes under $TAVORIN_BENCH_DIR (/var/tmp) and is removed at
// the end.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent/log/logging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const sys_days kDay = 2026y / 12 / 13;

logging::Options options(const fs::path& logs) {
  logging::Options o;
  o.logs_dir = logs;
  o.clock = [] { return system_clock::time_point(kDay) + hours(14); };
  o.capacity = 1'000'000;  // the queue is not what is measured
  return o;
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Waits until the file has stopped growing for a moment.
void settle(const fs::path& path) {
  std::uint64_t last = size_of(path);
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = size_of(path);
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

int cap(const fs::path& work) {
  const fs::path logs = work / "logs";
  fs::create_directories(logs);
  const fs::path file = logs / logging::daily_file_name(kDay);
  std::uint64_t lines = 0;
  {
    auto guard = logging::start(options(logs));
    const auto started = steady_clock::now();
    // Past the limit by a tenth: about 130 bytes a line.
    while (lines < (logging::max_file_bytes + logging::max_file_bytes / 10) / 130) {
      logging::info("tavorin_agent::network", "transfer stream starting",
                    {{"transfer_id", "30000000-0000-4000-8000-000000000001"}, {"offset", lines}});
      ++lines;
    }
    logging::warn("tavorin_agent::network", "peer handshakes at their limit",
                  {{"reclaimed", 0}, {"refused", 1}});
    logging::error("tavorin_agent", "LAN listener failed", {{"error", "after the flood"}});
    guard.release();
    std::printf("%llu INFO lines in %.1f s, then one WARN and one ERROR\n",
                static_cast<unsigned long long>(lines),
                duration<double>(steady_clock::now() - started).count());
  }
  const std::string text = read(file);
  const auto last_start = text.rfind('\n', text.size() - 2);
  std::printf("file: %zu bytes (limit %llu)\n", text.size(),
              static_cast<unsigned long long>(logging::max_file_bytes));
  std::printf("WARN after the flood in the file: %s\n",
              text.find("peer handshakes at their limit") != std::string::npos ? "yes" : "no");
  std::printf("ERROR after the flood in the file: %s\n",
              text.find("LAN listener failed") != std::string::npos ? "yes" : "no");
  std::printf("final line: %s", text.substr(last_start + 1).c_str());
  return 0;
}

// Writes to `path` until the filesystem refuses.
void fill(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  while (std::fputc('f', file) != EOF) {
  }
  std::fclose(file);
}

int full_disk(const fs::path& work, int total) {
  const fs::path small = work / "small";
  fs::create_directories(small);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tavorin-log-bench", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::perror("a tmpfs of its own (needs root)");
    return 1;
  }
  const fs::path logs = small / "logs";
  fs::create_directories(logs);
  const fs::path file = logs / logging::daily_file_name(kDay);
  const std::string prefix =
      "2026-12-13T14:00:00.000000Z DEBUG tavorin_agent::network: incoming connection ended i=";
  {
    logging::Options o = options(logs);
    o.filter = *logging::Filter::parse("tavorin_agent=debug");
    auto guard = logging::start(std::move(o));
    auto write = [&](int from, int to) {
      for (int i = from; i < to; ++i)
        logging::debug("tavorin_agent::network", "incoming connection ended",
                       {{"i", i}, {"error", "unknown protocol"}});
      settle(file);
    };
    write(0, total / 3);
    fill(small / "filler");
    write(total / 3, 2 * total / 3);
    std::this_thread::sleep_for(1s);  // the writer meets the full disk
    fs::remove(small / "filler");
    write(2 * total / 3, total);
  }
  std::set<int> kept;
  int broken = 0;
  std::uint64_t counted = 0;
  std::istringstream in(read(file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix) && line.ends_with(" error=unknown protocol") &&
        line.find("Z ", prefix.size()) == std::string::npos) {
      kept.insert(std::atoi(line.c_str() + prefix.size()));
    } else if (line.find("WARN") != std::string::npos &&
               line.find(" dropped=") != std::string::npos &&
               line.find("Z ", 30) == std::string::npos) {
      counted += std::strtoull(line.c_str() + line.find(" dropped=") + 9, nullptr, 10);
      std::printf("count line: %s\n", line.c_str());
    } else {
      ++broken;
      std::printf("not whole: %s\n", line.c_str());
    }
  }
  // A line that is not whole holds what is left of one line, or of two.
  std::printf(
      "%d lines written: %zu whole in the file, %d not whole, %llu counted as dropped, "
      "%lld lost without a count\n",
      total, kept.size(), broken, static_cast<unsigned long long>(counted),
      static_cast<long long>(total) - static_cast<long long>(kept.size()) -
          static_cast<long long>(counted));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s cap | full-disk [lines]\n", argv[0]);
    return 2;
  }
  const char* parent = std::getenv("TAVORIN_BENCH_DIR");
  const fs::path work =
      fs::path(parent ? parent : "/var/tmp") / ("tavorin-log-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string mode = argv[1];
  int status = 2;
  if (mode == "cap") status = cap(work);
  if (mode == "full-disk") status = full_disk(work, argc > 2 ? std::atoi(argv[2]) : 3000);
  if (mode == "full-disk") ::umount2((work / "small").c_str(), MNT_DETACH);
  fs::remove_all(work);
  return status;
}
