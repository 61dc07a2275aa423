// The day's file on a small filesystem that fills while lines are written and
// then gets its space back (a tmpfs in the test's own mount namespace).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/log/logging.hpp"
#include "main/temp_dir.hpp"
#include "support/small_fs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace logging;

namespace {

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
  const sys_days day = 2026y / 12 / 13;
  const auto now = [&] { return sys_days(day) + hours(14); };
  // About 116 bytes a line: 1,000 lines before the disk fills, 1,000 while it
  // is full, 1,000 once space is back. The share of INFO lines (three quarters
  // of the limit) lies between what reaches the file and what was offered, so
  // lines the disk refused must not count toward it.
  constexpr int kLines = 3000;
  constexpr std::uint64_t kLimit = 384 * 1024;

  TAVORIN_SMALL_FS(disk, small, 256 * 1024);
  fs::create_directory(small / "logs");
  {
    DailyFile file(small / "logs", day, max_log_files, kLimit, now);
    auto line = [&](int i) {
      return format_line(now(), Level::info, "tavorin_agent::network", "incoming connection ended",
                         {{"i", i}, {"error", "unknown protocol"}});
    };
    for (int i = 0; i < 1000; ++i) file.write_level(day, Level::info, line(i));
    file.flush();
    disk.fill();
    for (int i = 1000; i < 2000; ++i) file.write_level(day, Level::info, line(i));
    file.flush();
    disk.give_back();
    for (int i = 2000; i < kLines; ++i) file.write_level(day, Level::info, line(i));
  }
  fs::copy_file(small / "logs" / daily_file_name(day), copy);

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

// The disk refuses three INFO lines while the day's file is too near its
// limit for the line that would say so: their count goes into the final line
// when the file is left, at the next day's first line or at the log's end.
// With a limit of 8 KiB, INFO stops at 6 KiB and the file stands 4 KiB short
// of the limit, where only the final line still has room; the lines cross a
// page of the tmpfs, so the full disk refuses them.
TEST(LogOnAFullDisk, RefusedLinesWithoutRoomOfTheirOwnAreCountedInTheFinalLine) {
  constexpr std::uint64_t kLimit = 8 * 1024;
  constexpr std::size_t kFilled = 4000;
  const sys_days day = 2026y / 12 / 13;
  const sys_days next = day + days(1);
  for (const bool day_change : {true, false}) {
    SCOPED_TRACE(day_change ? "the next day's first line" : "the log's end");
    TempDir tmp{"log-full"};
    const fs::path logs = tmp.path() / "small" / "logs";
    TAVORIN_SMALL_FS(disk, tmp.path() / "small", 64 * 1024);
    fs::create_directory(logs);
    sys_days today = day;
    const auto now = [&] { return sys_days(today) + hours(14); };
    auto line = [&](std::size_t length) {
      std::string text = format_line(now(), Level::info, "tavorin_agent", "line", {{"pad", ""}});
      text.insert(text.size() - 1, length - text.size(), 'p');
      return text;
    };
    {
      DailyFile file(logs, day, max_log_files, kLimit, now);
      file.write_level(day, Level::info, line(kFilled));
      file.flush();
      ASSERT_EQ(fs::file_size(logs / daily_file_name(day)), kFilled);
      disk.fill();
      for (int i = 0; i < 3; ++i) file.write_level(day, Level::info, line(400));
      file.flush();
      ASSERT_EQ(fs::file_size(logs / daily_file_name(day)), kFilled) << "refused whole";
      disk.give_back();
      if (day_change) {
        today = next;
        file.write_level(next, Level::info, line(100));
      }
    }
    std::vector<std::string> counts;
    for (const sys_days d : {day, next}) {
      std::istringstream in(read(logs / daily_file_name(d)));
      for (std::string text; std::getline(in, text);)
        if (text.find("dropped") != std::string::npos) counts.push_back(text);
    }
    ASSERT_EQ(counts.size(), 1u) << ::testing::PrintToString(counts);
    EXPECT_THAT(counts[0],
                ::testing::HasSubstr(" WARN tavorin_agent: log file size limit "
                                     "reached dropped=3 dropped_info=3 limit_bytes=8192"));
    const std::string first = read(logs / daily_file_name(day));
    EXPECT_TRUE(first.ends_with(counts[0] + "\n")) << "the first day's last line";
  }
}

// A day's file at its limit, or just short of it where only the final line
// fits, and the day changes while the disk is full, or while it is fine: the
// lines the file dropped are counted in the next file, each level, whether
// the final line found no room or the disk refused it. The limit puts the
// final line of the file just short of it across a tmpfs page, which the full
// disk refuses; at the limit, lines of no level fit.
TEST(LogOnAFullDisk, TheCountOfAFileLeftAtItsLimitReachesTheNextFile) {
  constexpr std::uint64_t kLimit = 8192 + 128;
  const sys_days day = 2026y / 12 / 13;
  const sys_days next = day + days(1);
  struct Row {
    const char* name;
    std::uint64_t size;  // of the day's file when the run starts
    bool disk_full;      // over the day's change
    sys_days counted_in;
    std::string count;
  };
  const std::string refused =
      " WARN tavorin_agent: log file write failed dropped=6 dropped_warn=2 dropped_info=4 "
      "error=No space left on device (os error 28)";
  const std::string final_line =
      " WARN tavorin_agent: log file size limit reached dropped=5 dropped_warn=2 "
      "dropped_info=3 limit_bytes=8320";
  const std::vector<Row> table = {
      {"just below the limit, the disk full", kLimit - 200, true, next, refused},
      {"at the limit, the disk full", kLimit, true, next, refused},
      {"at the limit, the disk fine", kLimit, false, next, final_line},
      {"just below the limit, the disk fine", kLimit - 200, false, day, final_line},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    TempDir tmp{"log-full"};
    const fs::path logs = tmp.path() / "small" / "logs";
    TAVORIN_SMALL_FS(disk, tmp.path() / "small", 64 * 1024);
    fs::create_directory(logs);
    std::ofstream(logs / daily_file_name(day)) << std::string(row.size - 1, 'x') << '\n';
    sys_days today = day;
    const auto now = [&] { return sys_days(today) + hours(14); };
    auto line = [&](Level level, int i) {
      return format_line(now(), level, "tavorin_agent", "line", {{"i", i}});
    };
    {
      DailyFile file(logs, day, max_log_files, kLimit, now);
      for (int i = 0; i < 3; ++i) file.write_level(day, Level::info, line(Level::info, i));
      for (int i = 3; i < 5; ++i) file.write_level(day, Level::warn, line(Level::warn, i));
      file.flush();
      if (row.disk_full) disk.fill();
      today = next;
      file.write_level(next, Level::info, line(Level::info, 5));
      file.flush();
      disk.give_back();
      file.write_level(next, Level::info, line(Level::info, 6));
    }
    std::vector<std::pair<sys_days, std::string>> counts;
    for (const sys_days d : {day, next}) {
      std::istringstream in(read(logs / daily_file_name(d)));
      for (std::string text; std::getline(in, text);)
        if (text.find("dropped") != std::string::npos) counts.emplace_back(d, text);
    }
    ASSERT_EQ(counts.size(), 1u) << ::testing::PrintToString(counts);
    EXPECT_EQ(counts[0].first, row.counted_in);
    EXPECT_THAT(counts[0].second, ::testing::EndsWith(row.count));
    EXPECT_THAT(read(logs / daily_file_name(next)),
                ::testing::EndsWith(" INFO tavorin_agent: line i=6\n"));
  }
}

}  // namespace
