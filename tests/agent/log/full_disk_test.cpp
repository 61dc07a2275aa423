// The day's file on a small filesystem that fills while lines are written and
// then gets its space back. The filesystem is a tmpfs mounted in a mount
// namespace of a forked child, so it needs root; without it the test skips
// (with CI set it fails instead).
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/log/logging.hpp"
#include "main/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace logging;

namespace {

constexpr int kSkip = 77;

// Runs `body` in a forked child (before this process has any thread) and
// returns its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
    }
    std::fflush(stderr);
    ::_exit(status);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
}

// A tmpfs of `size` at `dir`, seen only by this process and its children.
bool mount_small(const fs::path& dir, const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = std::string("size=") + size;
  return ::mount("tavorin-log-test", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Writes to `path` until the filesystem refuses.
void fill(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
  }
  const std::string byte(1, 'f');
  while (std::fwrite(byte.data(), 1, 1, file) == 1) {
  }
  std::fclose(file);
}

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogOnAFullDisk, LinesStayWholeAndTheOnesTheDiskRefusedAreCounted) {
  TempDir tmp{"log-full"};
  const fs::path small = tmp.path() / "small";
  const fs::path copy = tmp.path() / "copy";
  fs::create_directory(small);
  const sys_days day = 2026y / 12 / 13;
  const auto now = [&] { return sys_days(day) + hours(14); };
  // About 116 bytes a line: 1,000 lines before the disk fills, 1,000 while it
  // is full, 1,000 once space is back. The share of INFO lines (three quarters
  // of the limit) lies between what reaches the file and what was offered, so
  // lines the disk refused must not count toward it.
  constexpr int kLines = 3000;
  constexpr std::uint64_t kLimit = 384 * 1024;

  const int status = in_child([&] {
    if (::geteuid() != 0) return kSkip;
    if (!mount_small(small, "256k")) return kSkip;
    fs::create_directory(small / "logs");
    {
      DailyFile file(small / "logs", day, max_log_files, kLimit, now);
      auto line = [&](int i) {
        return format_line(now(), Level::info, "tavorin_agent::network",
                           "incoming connection ended", {{"i", i}, {"error", "unknown protocol"}});
      };
      for (int i = 0; i < 1000; ++i) file.write_level(day, Level::info, line(i));
      file.flush();
      fill(small / "filler");
      for (int i = 1000; i < 2000; ++i) file.write_level(day, Level::info, line(i));
      file.flush();
      if (::unlink((small / "filler").c_str()) != 0) return 2;
      for (int i = 2000; i < kLines; ++i) file.write_level(day, Level::info, line(i));
    }
    fs::copy_file(small / "logs" / daily_file_name(day), copy);
    return 0;
  });
  if (status == kSkip) {
    if (std::getenv("CI") != nullptr) FAIL() << "needs root and a mount namespace";
    GTEST_SKIP() << "needs root and a mount namespace";
  }
  ASSERT_EQ(status, 0);

  const std::string stamp = "2026-12-13T14:00:00.000000Z ";
  const std::string event = stamp + " INFO tavorin_agent::network: incoming connection ended i=";
  const std::string event_end = " error=unknown protocol";
  const std::string refused = stamp + " WARN tavorin_agent: log file write failed dropped=";
  const std::string refused_end = " error=No space left on device (os error 28)";
  std::set<int> kept;
  std::vector<std::uint64_t> counted;
  std::istringstream in(read(copy));
  for (std::string line; std::getline(in, line);) {
    // The number after `prefix`, when the line is exactly `prefix`, the number
    // and `rest` (`rest` may name the number as "{}"); else nothing.
    auto number = [&](const std::string& prefix, std::string rest) -> std::optional<std::uint64_t> {
      if (!line.starts_with(prefix)) return std::nullopt;
      const std::string digits =
          line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      if (const auto at = rest.find("{}"); at != std::string::npos) rest.replace(at, 2, digits);
      if (line != prefix + digits + rest) return std::nullopt;
      return std::stoull(digits);
    };
    if (const auto i = number(event, event_end)) {
      EXPECT_TRUE(kept.insert(static_cast<int>(*i)).second) << line;
    } else if (const auto dropped = number(refused, " dropped_info={}" + refused_end)) {
      // Said by the first write after the space came back, before its lines.
      EXPECT_TRUE(kept.empty() || *kept.rbegin() < 2000) << *kept.rbegin();
      counted.push_back(*dropped);
    } else {
      ADD_FAILURE() << "not a whole line: " << line;
    }
  }
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_GT(counted[0], 0u);
  EXPECT_EQ(kept.size() + counted[0], static_cast<std::size_t>(kLines));
  for (int i = 2000; i < kLines; ++i) EXPECT_TRUE(kept.contains(i)) << i;
}

}  // namespace
