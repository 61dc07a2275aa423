/*
 * Tests for the agent's log: the filter read from the environment variable, how one event becomes
 * one escaped text line, the daily files and their pruning, the start guard with its bounded queue
 * and writer, the watchdog's last line, summed events and the size limit of a day's file with its
 * shares per level. Most file tests use the LogFiles fixture, whose options() point the log at a
 * temporary directory and drive its clock from an atomic microsecond count that set_time moves, so
 * a test can cross midnight at will. StalledSink and RecordingSink stand in for the file when a
 * test must block the writer or see each line as it is handed over. Results are read back as text
 * and picked apart by field and of_level.
 */
#include "agent/log/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "main/temp_dir.hpp"
#include "protocol/error.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace logging;
using testing::HasSubstr;
using testing::Not;

namespace {

// Each row is a TAVORIN_LOG value, with null for unset, then an event's level and target and
// whether the filter lets it through. The default admits "tavorin_agent" and its "::" modules at
// INFO or above, and "tavorin_agentx" stays out, so a target matches by whole path segments rather
// than by string prefix.
TEST(LogFilter, DefaultAdmitsTheAgentAndItsModulesAtInfo) {
  struct Row {
    const char* env;  // null: unset
    Level level;
    const char* target;
    bool admitted;
  };
  // The rows below show that a single bad directive makes the whole value ignored, that spaces
  // after commas and an upper-case level are accepted, that the most specific target wins
  // ("network=warn" over "tavorin_agent=debug", and down to "network::engine"), that a bare target
  // admits every level, that a target no directive names is refused, and that for a repeated
  // target the later directive wins.
  const std::vector<Row> table = {
      {nullptr, Level::info, "tavorin_agent", true},
      {nullptr, Level::error, "tavorin_agent", true},
      {nullptr, Level::info, "tavorin_agent::network", true},
      {nullptr, Level::debug, "tavorin_agent::network", false},
      {nullptr, Level::error, "tavorin_agentx", false},
      {nullptr, Level::error, "tavorin", false},
      {nullptr, Level::error, "hyper", false},
      // Empty or invalid values keep the default.
      {"", Level::info, "tavorin_agent::http", true},
      {"", Level::debug, "tavorin_agent::http", false},
      {"tavorin_agent=loud", Level::debug, "tavorin_agent", false},
      {"tavorin_agent=loud", Level::info, "tavorin_agent", true},
      {"=debug", Level::debug, "tavorin_agent", false},
      {"tavorin agent=debug", Level::debug, "tavorin_agent", false},
      {"a::::b=info", Level::error, "tavorin_agent", true},
      // Valid values replace it.
      {"debug", Level::debug, "anything", true},
      {"debug", Level::trace, "anything", false},
      {"tavorin_agent=debug,tavorin_agent::network=warn", Level::debug, "tavorin_agent::http",
       true},
      {"tavorin_agent=debug,tavorin_agent::network=warn", Level::info, "tavorin_agent::network",
       false},
      {"tavorin_agent=debug,tavorin_agent::network=warn", Level::warn,
       "tavorin_agent::network::engine", true},
      {"tavorin_agent=debug,tavorin_agent::network=warn", Level::error, "other", false},
      {"warn, tavorin_agent::files=TRACE", Level::trace, "tavorin_agent::files", true},
      {"warn, tavorin_agent::files=TRACE", Level::info, "tavorin_agent", false},
      {"warn, tavorin_agent::files=TRACE", Level::warn, "other", true},
      {"tavorin_agent", Level::trace, "tavorin_agent::mobile", true},
      {"tavorin_agent=info,tavorin_agent::mobile=off", Level::error, "tavorin_agent::mobile",
       false},
      {"tavorin_agent=off,tavorin_agent=debug", Level::debug, "tavorin_agent", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.env ? row.env : "(unset)") + " " + row.target);
    // from_env takes the raw value, so null stands for an unset variable.
    EXPECT_EQ(Filter::from_env(row.env).admits(row.level, row.target), row.admitted);
  }
}

// The second argument of from_env receives the reason a value was ignored, or is emptied when it
// was not. Seeding it with "stale" shows that it is overwritten even for unset, empty and valid
// values. For "debug,=debug" the reason names only the bad directive.
TEST(LogFilter, AnIgnoredValueSaysWhy) {
  struct Row {
    const char* env;
    std::string why;  // empty: not ignored
  } const table[] = {
      {"tavorin_agent=loud",
       R"(invalid level "loud" in "tavorin_agent=loud" (trace, debug, info, warn, error or off))"},
      {"debug,=debug", R"(invalid target "" in "=debug")"},
      {"tavorin agent=debug", R"(invalid target "tavorin agent" in "tavorin agent=debug")"},
      {"tavorin_agent::", R"("tavorin_agent::" is neither a level nor a target)"},
      {" , ", "no directive"},
      // Unset, empty and valid values are not ignored ones.
      {nullptr, ""},
      {"", ""},
      {"debug", ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.env ? row.env : "(unset)");
    std::string why = "stale";
    Filter::from_env(row.env, &why);
    EXPECT_EQ(why, row.why);
  }
}

// The variable is read where the agent starts its log; the first line says it
// was ignored, and the default filter is the one that applies.
TEST(LogStart, AnInvalidFilterVariableIsTheFirstLine) {
  // The variable is set just before start and unset right after it, so whatever filter applies can
  // only come from what start read. With the invalid value the first line is the warning and DEBUG
  // stays hidden; with the valid one DEBUG lines pass.
  for (const char* value : {"tavorin_agent=loud", "tavorin_agent=debug"}) {
    SCOPED_TRACE(value);
    TempDir tmp{"log-env"};
    fs::create_directory(tmp.path() / "logs");
    ::setenv(filter_env, value, 1);
    {
      // The guard's block closes before the files are read, so everything logged in it has been
      // written out.
      Guard guard = start(tmp.path());
      ::unsetenv(filter_env);
      info("tavorin_agent", "shown");
      debug("tavorin_agent", "debug only");
    }
    std::stringstream text;
    // Every file in "logs" is joined, so the test does not depend on which date the file was named
    // after.
    for (const auto& file : fs::directory_iterator(tmp.path() / "logs")) {
      text << std::ifstream(file.path()).rdbuf();
    }
    std::string first;
    std::getline(text, first);
    if (std::string_view(value) == "tavorin_agent=loud") {
      EXPECT_THAT(first, testing::EndsWith(
                             " WARN tavorin_agent: TAVORIN_LOG ignored; default filter applies "
                             "value=tavorin_agent=loud reason=invalid level \"loud\" in "
                             "\"tavorin_agent=loud\" (trace, debug, info, warn, error or off) "
                             "filter=tavorin_agent=info"));
      EXPECT_THAT(text.str(), Not(HasSubstr("debug only")));
    } else {
      EXPECT_THAT(first, HasSubstr("INFO tavorin_agent: shown"));
      EXPECT_THAT(text.str(), HasSubstr("debug only"));
    }
  }
}

TEST(LogLine, PlainTextOneLinePerEvent) {
  auto time = sys_days(2026y / 12 / 10) + hours(9) + minutes(5) + seconds(7) + microseconds(42);
  tavorin::Error cause = tavorin::Error("connection reset").context("reconnect failed");
  std::string line = format_line(time, Level::warn, "tavorin_agent::network", "peer\nlost",
                                 {{"origin", "http://127.0.0.1:38761"},
                                  {"tcp_port", std::uint16_t{38762}},
                                  {"name", "a\x1b[31mred"},
                                  {"error", cause},
                                  {"paired", true}});
  EXPECT_EQ(line,
            "2026-12-10T09:05:07.000042Z  WARN tavorin_agent::network: peer\\nlost "
            "origin=http://127.0.0.1:38761 tcp_port=38762 name=a\\u{1b}[31mred "
            "error=reconnect failed: connection reset paired=true\n");
}

TEST(LogLine, TextThatCouldForgeLinesOrReorderThemIsEscaped) {
  struct Row {
    const char* name;
    std::string value;
    std::string shown;
  };
  const std::vector<Row> table = {
      {"C1 control sequence introducer U+009B", "a\u009b31mb", "a\\u{9b}31mb"},
      {"lone byte 0x9B",
       "a\x9b"
       "31mb",
       "a\\x9b31mb"},
      {"right-to-left override U+202E", "file\u202Etxt.exe", "file\\u{202e}txt.exe"},
      {"isolates U+2066 and U+2069", "\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      {"next line U+0085", "one\u0085two", "one\\u{85}two"},
      {"line separator U+2028", "one\u2028two", "one\\u{2028}two"},
      {"cut-off three-byte sequence", "\xe6\x97", "\\xe6\\x97"},
      {"ESC, DEL and a line break", "\x1b[2J\x7f\r\n", "\\u{1b}[2J\\u{7f}\\r\\n"},
      {"valid text unchanged", "café 日本 ok", "café 日本 ok"},
  };
  const auto time = sys_days(2026y / 12 / 10);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_line(time, Level::info, "t", row.value, {{"name", row.value}}),
              "2026-12-10T00:00:00.000000Z  INFO t: " + row.shown + " name=" + row.shown + "\n");
  }
}

class LogFiles : public testing::Test {
 protected:
  Options options() {
    Options o;
    o.logs_dir = dir_;
    // The clock reads now_us_ on each call. It is atomic so that the logging threads can read it
    // while the test changes it.
    o.clock = [this] { return system_clock::time_point(microseconds(now_us_.load())); };
    return o;
  }
  // The default noon keeps a day's lines well clear of midnight. The parameter is in minutes, so
  // hours(...) converts into it implicitly.
  void set_time(sys_days day, minutes h = hours(12)) {
    now_us_ = duration_cast<microseconds>((day + h).time_since_epoch()).count();
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // tmp_ is declared before dir_ and members are initialized in declaration order, so dir_ reads
  // the path of a directory that already exists.
  TempDir tmp_{"logs"};
  const fs::path dir_ = tmp_.path();
  std::atomic<std::int64_t> now_us_{0};
};

// Each pass writes at 23:59 and again at 00:00 of the next day, so files for the 1st through the
// 9th are created, nine in all. Only the last seven, the 3rd through the 9th, may remain, while
// update.log keeps its one line untouched.
TEST_F(LogFiles, EighthDayLeavesSevenFilesAndTheUpdateLog) {
  { std::ofstream(dir_ / "update.log") << "helper\n"; }
  const sys_days first = 2026y / 12 / 1;
  set_time(first);
  {
    auto guard = start(options());
    for (int d = 0; d < 8; ++d) {
      set_time(first + days(d), hours(23) + minutes(59));
      info("tavorin_agent", "day", {{"n", d}});
      set_time(first + days(d + 1), hours(0));
      info("tavorin_agent", "after midnight", {{"n", d + 1}});
    }
  }
  std::set<std::string> expected = {"update.log"};
  for (int d = 2; d <= 8; ++d) expected.insert(daily_file_name(first + days(d)));
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(read("update.log"), "helper\n");
  // Each line lands in the file of its own UTC date.
  std::string day3 = read(daily_file_name(first + days(3)));
  EXPECT_THAT(day3,
              HasSubstr("2026-12-04T00:00:00.000000Z  INFO tavorin_agent: after midnight n=3\n"));
  EXPECT_THAT(day3, HasSubstr("2026-12-04T23:59:00.000000Z  INFO tavorin_agent: day n=3\n"));
  // No line from the 5th may follow the 4th's lines inside the 4th's file.
  EXPECT_THAT(day3, Not(HasSubstr("n=4\n2026-12-05")));
}

TEST_F(LogFiles, StartPrunesOldFilesButNothingElse) {
  const sys_days today = 2026y / 12 / 20;
  // Each temporary ofstream creates an empty file. For d from 1 to 9 they are dated 19 down to 11
  // days before today.
  for (int d = 1; d <= 9; ++d) std::ofstream(dir_ / daily_file_name(today - days(20 - d)));
  std::ofstream(dir_ / "update.log");
  fs::create_directory(dir_ / "agent.dir");
  set_time(today);
  { auto guard = start(options()); }
  // Start keeps the six newest old files (d of 4 to 9, that is 16 to 11 days back) plus the file
  // it opens for today, which makes seven. update.log and the directory are not touched.
  std::set<std::string> expected = {"update.log", "agent.dir", daily_file_name(today)};
  for (int d = 4; d <= 9; ++d) expected.insert(daily_file_name(today - days(20 - d)));
  EXPECT_EQ(files(), expected);
}

TEST_F(LogFiles, GuardWritesTheTailAndFilterApplies) {
  set_time(2026y / 12 / 10);
  info("tavorin_agent", "before start");
  auto guard = start(options());
  // While one log runs, a second start throws instead of replacing it.
  EXPECT_THROW(auto second = start(options()), tavorin::Error);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) info("tavorin_agent::network", "event", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  debug("tavorin_agent", "hidden debug");
  info("tavorin_agentx", "hidden target");
  spdlog::warn("from spdlog {}", 7);
  EXPECT_TRUE(enabled(Level::info, "tavorin_agent::files"));
  EXPECT_FALSE(enabled(Level::debug, "tavorin_agent::files"));
  // release ends the log before the guard is destroyed, and dropped() can still be read
  // afterwards.
  guard.release();
  info("tavorin_agent", "after release");

  EXPECT_EQ(guard.dropped(), 0u);
  std::string text = read("agent.2026-12-10");
  // Four threads times 2000 events, plus the spdlog warning, which shows that spdlog's default
  // logger is routed into this file. The lines logged before start, those filtered out and the one
  // after release add nothing.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8001);
  EXPECT_THAT(text, HasSubstr("tavorin_agent::network: event t=3 i=1999\n"));
  EXPECT_THAT(text, HasSubstr(" WARN tavorin_agent: from spdlog 7\n"));
  for (const char* absent : {"before start", "hidden", "after release"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
}

// A disk that has stalled: the first write waits until released.
struct Stall {
  // Set by the sink's first write once it is blocked. The test waits on it, so it acts only once
  // the writer is stuck.
  std::promise<void> entered;
  std::promise<void> release;
  std::vector<std::string> lines;
};

class StalledSink final : public Sink {
 public:
  explicit StalledSink(Stall& stall) : stall_(stall) {}
  void write(sys_days, std::string_view line) override {
    // Only the first write is recognized, by lines still being empty, so only that one blocks. Its
    // line is stored after the wait ends.
    if (stall_.lines.empty()) {
      stall_.entered.set_value();
      stall_.release.get_future().wait();
    }
    stall_.lines.emplace_back(line);
  }
  void flush() override {}

 private:
  Stall& stall_;
};

// The watchdog's last line reaches today's file within its deadline, through
// the writer when the writer takes it (after what was queued before it), else
// straight onto the file: a stalled writer or no log at all costs the line
// nothing but the wait.
TEST_F(LogFiles, LastWordsReachTheFileWhateverTheWriterIsDoing) {
  // The file's name comes from the real clock, because the third scope runs no log at all. The
  // first scope moves the fixture clock to now so that both agree on the date.
  const std::string today = daily_file_name(floor<days>(system_clock::now()));
  // Each call gives a fresh deadline 300 ms ahead.
  const auto within = [] { return steady_clock::now() + milliseconds(300); };
  {
    SCOPED_TRACE("the writer takes it");
    now_us_ = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    auto guard = start(options());
    info("tavorin_agent", "queued before");
    EXPECT_TRUE(last_words(dir_, Level::error, "tavorin_agent", "stop did not finish",
                           {{"step", "peer tasks"}}, within()));
    // Written out before the call returned, behind the line queued first.
    const std::string text = read(today);
    EXPECT_THAT(text, HasSubstr("queued before\n"));
    EXPECT_THAT(text, HasSubstr(" ERROR tavorin_agent: stop did not finish step=peer tasks\n"));
    EXPECT_LT(text.find("queued before"), text.find("stop did not finish"));
  }
  // Removing today's file between scopes makes each scope's read see only the lines from that
  // scope.
  fs::remove(dir_ / today);
  {
    SCOPED_TRACE("the writer is stuck on a disk that hangs");
    Stall stall;
    auto entered = stall.entered.get_future();
    Options o = options();
    o.sink = std::make_unique<StalledSink>(stall);
    auto guard = start(std::move(o));
    info("tavorin_agent", "stuck");
    // Asking only after the writer is inside the blocked first write means last_words really meets
    // a stuck writer.
    entered.wait();
    const auto asked = steady_clock::now();
    EXPECT_TRUE(
        last_words(dir_, Level::error, "tavorin_agent", "stop did not finish", {}, within()));
    // Even with the writer hung, the call returns well within two seconds and the line is already
    // in the file.
    EXPECT_LT(steady_clock::now() - asked, seconds(2));
    EXPECT_THAT(read(today), HasSubstr(" ERROR tavorin_agent: stop did not finish\n"));
    // The first write is released before the guard goes out of scope, so the writer can finish
    // that write.
    stall.release.set_value();
  }
  fs::remove(dir_ / today);
  {
    SCOPED_TRACE("no log runs");
    EXPECT_TRUE(
        last_words(dir_, Level::error, "tavorin_agent", "stop did not finish", {}, within()));
    EXPECT_THAT(read(today), HasSubstr(" ERROR tavorin_agent: stop did not finish\n"));
  }
}

TEST_F(LogFiles, FullQueueDropsNewLinesWithoutBlocking) {
  Stall stall;
  auto entered = stall.entered.get_future();
  Options o = options();
  // The writer has already taken "first" and is stuck on it, so the queue's four slots take i=0 to
  // 3. Of the ten lines offered, the other six are dropped at once instead of waiting.
  o.capacity = 4;
  o.sink = std::make_unique<StalledSink>(stall);
  auto guard = start(std::move(o));

  info("tavorin_agent", "first");
  entered.wait();
  // The writer is stuck on "first": four lines fit, the rest are dropped at
  // once instead of waiting for the disk.
  for (int i = 0; i < 10; ++i) info("tavorin_agent", "queued", {{"i", i}});
  EXPECT_EQ(guard.dropped(), 6u);

  stall.release.set_value();
  guard.release();
  // stall.lines is read only after release, once the writer has stopped appending to it: "first"
  // and then the four queued lines.
  ASSERT_EQ(stall.lines.size(), 5u);
  EXPECT_THAT(stall.lines[0], HasSubstr("first"));
  EXPECT_THAT(stall.lines[4], HasSubstr("queued i=3\n"));
}

// Lines as the writer hands them over, with when they came.
class RecordingSink final : public Sink {
 public:
  // The arrival time is kept with each line, so a test can see when the writer handed it over.
  struct Line {
    steady_clock::time_point at;
    std::string text;
  };
  explicit RecordingSink(std::shared_ptr<std::vector<Line>> lines, std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  void write(sys_days, std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->push_back({steady_clock::now(), std::string(line)});
  }
  void flush() override {}

 private:
  std::shared_ptr<std::vector<Line>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

// The number after " name=", or 0 when the field is absent. The leading space keeps " dropped="
// from matching inside " dropped_info=". stoull stops at the first character that is not a digit,
// so the fields after it are ignored.
std::uint64_t field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 2));
}

TEST_F(LogFiles, AFloodOfSummedEventsWritesALinePerIntervalAndLosesNoCount) {
  auto lines = std::make_shared<std::vector<RecordingSink::Line>>();
  auto mu = std::make_shared<std::mutex>();
  // Matching "kind=X " with its trailing space keeps one kind from matching another that merely
  // begins with the same letters. The lock is needed because the writer appends to the vector
  // while the test reads it.
  auto recorded = [&](const std::string& kind) {
    std::lock_guard lock(*mu);
    std::vector<RecordingSink::Line> out;
    for (const auto& line : *lines)
      if (line.text.find("kind=" + kind + " ") != std::string::npos) out.push_back(line);
    return out;
  };
  Options o = options();
  o.sink = std::make_unique<RecordingSink>(lines, mu);
  auto guard = start(std::move(o));
  const auto interval = milliseconds(100);
  // The kind field is the key of the sum and rows is the counted field. The first event of a key
  // is written at once, and later ones are added into at most one line per interval.
  auto removed = [&](const char* kind, std::uint64_t rows, steady_clock::duration every) {
    summed(Level::info, "tavorin_agent", "oldest finished history removed", {{"kind", kind}},
           {{"rows", rows}}, every);
  };

  // Two kinds from four threads for 450 ms: each kind gets its own lines, at
  // most one per interval after the first, and every row is in one of them.
  const auto start_at = steady_clock::now();
  // Each call adds 3 rows, so the rows found in all the lines must total 3 times the calls.
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (steady_clock::now() - start_at < milliseconds(450)) {
        removed(t % 2 ? "messages" : "transfers", 3, interval);
        ++calls;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last sums come without any further event.
  std::this_thread::sleep_for(interval * 2);
  std::uint64_t rows = 0;
  for (const char* kind : {"messages", "transfers"}) {
    SCOPED_TRACE(kind);
    const auto got = recorded(kind);
    // The first, then one each 100 ms of the 450 (the writer's own delays
    // only make them fewer).
    ASSERT_GE(got.size(), 2u);
    // At most the first line plus one line for each 100 ms of the 450 ms, plus the one written
    // after the flood, which makes six.
    EXPECT_LE(got.size(), 6u);
    EXPECT_EQ(field(got.front().text, "rows"), 3u) << "the first at once, on its own";
    for (const auto& line : got) rows += field(line.text, "rows");
  }
  EXPECT_EQ(rows, 3 * calls.load());

  // What is pending when the log stops is written then.
  removed("messages", 5, hours(1));
  // With an hour-long interval, neither 5 nor 7 is written at once. Release writes their sum, 5 +
  // 7 = 12, as one line, and a call after the end writes nothing.
  removed("messages", 7, hours(1));
  const std::size_t before = recorded("messages").size();
  guard.release();
  const auto got = recorded("messages");
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_THAT(got.back().text, HasSubstr(" INFO tavorin_agent: oldest finished history removed "
                                         "kind=messages rows=12\n"));
  // After the end nothing is summed any more.
  removed("messages", 1, hours(1));
  EXPECT_EQ(recorded("messages").size(), got.size());
}

TEST_F(LogFiles, ASummedLineShowsItsLastEventAndKindsPastTheLimitShareOne) {
  auto lines = std::make_shared<std::vector<RecordingSink::Line>>();
  auto mu = std::make_shared<std::mutex>();
  Options o = options();
  o.sink = std::make_unique<RecordingSink>(lines, mu);
  auto guard = start(std::move(o));
  // Same key three times, with the last-event field "error" changing. The first line shows
  // error=first failures=1, and the sum written at release shows the last event's error=third with
  // failures=2.
  for (const char* error : {"first", "second", "third"}) {
    summed(Level::warn, "tavorin_agent::mobile", "mobile file transfer I/O failed", {},
           {{"failures", 1}}, hours(1), {{"error", error}});
  }
  // More peers than kinds are followed, each starting three streams.
  const std::size_t peers = summed_kinds + 40;
  // Three rounds over summed_kinds + 40 peers. Each followed peer writes a first line and a sum
  // line, and the rest share one unkeyed kind that also writes two lines, giving 2 * (summed_kinds
  // + 1) lines. The streams counted across all of them still add up to 3 * peers.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t peer = 0; peer < peers; ++peer) {
      summed(Level::info, "tavorin_agent::network", "transfer stream starting",
             {{"peer_id", "p" + std::to_string(peer)}}, {{"streams", 1}}, hours(1),
             {{"transfer_id", "t" + std::to_string(round)}});
    }
  }
  guard.release();

  std::vector<std::string> failures, streams;
  for (const auto& line : *lines) {
    if (line.text.find("I/O failed") != std::string::npos) failures.push_back(line.text);
    if (line.text.find("stream starting") != std::string::npos) streams.push_back(line.text);
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], testing::EndsWith(" WARN tavorin_agent::mobile: mobile file transfer "
                                             "I/O failed error=first failures=1\n"));
  EXPECT_THAT(failures[1], testing::EndsWith(" error=third failures=2\n"));

  // The followed kinds write their first line and their sum; the others share
  // one kind without a key.
  EXPECT_EQ(streams.size(), 2 * (summed_kinds + 1));
  std::uint64_t started = 0;
  std::size_t shared = 0;
  for (const auto& line : streams) {
    started += field(line, "streams");
    if (line.find("peer_id=") == std::string::npos) ++shared;
  }
  EXPECT_EQ(started, 3 * peers);
  EXPECT_EQ(shared, 2u);
  EXPECT_THAT(streams.front(), testing::EndsWith(" INFO tavorin_agent::network: transfer stream "
                                                 "starting peer_id=p0 transfer_id=t0 streams=1\n"));
}

TEST_F(LogFiles, ADaysFileStopsAtItsLimitWithOneLineThatCountsTheRest) {
  const sys_days day = 2026y / 12 / 10;
  const std::uint64_t limit = 64 * 1024;
  const std::string line_end = "limit_bytes=" + std::to_string(limit) + "\n";
  // Each run starts its own log on the same day's file and ends it when the lambda returns.
  auto run = [&](int lines) {
    Options o = options();
    o.max_file_bytes = limit;
    auto guard = start(std::move(o));
    for (int i = 0; i < lines; ++i) info("tavorin_agent", "event", {{"i", i}});
  };
  auto final_lines = [&](const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.find("log file size limit reached") != std::string::npos) found.push_back(line);
    return found;
  };
  set_time(day);
  // 100 short lines stay far below the limit, so no final line is written.
  run(100);  // 100 lines fit: no final line
  EXPECT_TRUE(final_lines(read(daily_file_name(day))).empty());

  run(5000);
  std::string text = read(daily_file_name(day));
  // With 100 lines already in the file, 5100 lines have been offered in all. The file holds lines
  // - 1 of them besides the final line, so the final line counts 5100 - (lines - 1) dropped, and
  // all of them are INFO.
  const auto lines = std::count(text.begin(), text.end(), '\n');
  auto found = final_lines(text);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(text, testing::EndsWith(found.back() + "\n"));
  // INFO stops at three quarters of the limit.
  const std::size_t info_bytes = text.size() - found.back().size() - 1;
  // Everything before the final line is INFO, and it stops within one line of three quarters of
  // the limit, which is 49152 bytes for 64 KiB. This assumes a line is shorter than 100 bytes.
  EXPECT_LE(info_bytes, limit / 4 * 3);
  EXPECT_GT(info_bytes, limit / 4 * 3 - 100);
  EXPECT_THAT(found.back(), HasSubstr(" WARN tavorin_agent: log file size limit reached dropped="));
  EXPECT_THAT(found.back() + "\n", testing::EndsWith(line_end));
  EXPECT_EQ(field(found.back(), "dropped"), 5100u - static_cast<std::uint64_t>(lines - 1));
  EXPECT_EQ(field(found.back(), "dropped_info"), field(found.back(), "dropped"));

  // A run that starts again on the full file drops everything and says so,
  // still within the limit.
  run(10);
  // The third run starts on a file that is already full. It drops all ten lines and adds a second
  // final line, and the file still stays within the limit.
  text = read(daily_file_name(day));
  EXPECT_LE(text.size(), limit);
  found = final_lines(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(field(found.back(), "dropped"), 10u);

  // The next day starts a new file; the full one gets its line when it is left.
  {
    // One line is dropped on the full day, then the clock moves to the next day. The full file
    // gets its third final line, dropped=1, when it is left, and the new file holds "next day"
    // with no final line.
    Options o = options();
    o.max_file_bytes = limit;
    auto guard = start(std::move(o));
    info("tavorin_agent", "dropped on the full day");
    set_time(day + days(1));
    info("tavorin_agent", "next day");
  }
  text = read(daily_file_name(day));
  found = final_lines(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(field(found.back(), "dropped"), 1u);
  EXPECT_THAT(read(daily_file_name(day + days(1))), HasSubstr("next day"));
  EXPECT_TRUE(final_lines(read(daily_file_name(day + days(1)))).empty());
}

// Lines of a level in `text`, final lines left out.
std::vector<std::string> of_level(const std::string& text, const std::string& level) {
  // Matching " LEVEL tavorin_agent" also catches the agent's modules. Final lines are skipped
  // because they are WARN lines from tavorin_agent too.
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("log file size limit reached") != std::string::npos) continue;
    if (line.find(" " + level + " tavorin_agent") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(LogFiles, AFloodBelowWarnLeavesTheWarningsTheirRoom) {
  const sys_days day = 2026y / 12 / 10;
  const std::uint64_t limit = 64 * 1024;
  set_time(day);
  {
    Options o = options();
    o.max_file_bytes = limit;
    // The filter lets DEBUG through, so INFO and DEBUG share the three-quarter part of the file.
    o.filter = *Filter::parse("tavorin_agent=debug");
    auto guard = start(std::move(o));
    // 2000 INFO and 2000 DEBUG lines are far more than the three-quarter share can hold.
    for (int i = 0; i < 2000; ++i) {
      info("tavorin_agent", "event", {{"i", i}});
      debug("tavorin_agent", "detail", {{"i", i}});
    }
    // Raised once the INFO and DEBUG flood has filled its share.
    warn("tavorin_agent::network", "peer handshakes at their limit", {{"refused", 1}});
    // The WARN and ERROR lines still fit in the quarter kept for them, while the INFO line after
    // them is dropped.
    error("tavorin_agent", "LAN listener failed", {{"error", "gone"}});
    info("tavorin_agent", "dropped as well");
    // A flood of warnings ends at the room kept for the final line.
    for (int i = 0; i < 1000; ++i) warn("tavorin_agent", "warning", {{"i", i}});
  }
  const std::string text = read(daily_file_name(day));
  EXPECT_LE(text.size(), limit);
  EXPECT_THAT(text, HasSubstr(" WARN tavorin_agent::network: peer handshakes at their limit "
                              "refused=1\n"));
  EXPECT_THAT(text, HasSubstr(" ERROR tavorin_agent: LAN listener failed error=gone\n"));
  EXPECT_THAT(text, Not(HasSubstr("dropped as well")));

  const auto info_lines = of_level(text, "INFO").size();
  const auto debug_lines = of_level(text, "DEBUG").size();
  const auto warn_lines = of_level(text, "WARN").size();
  EXPECT_GT(info_lines, 0u);
  // A thousand warnings fill that quarter up to the room kept for the final line, which leaves
  // more than 100 of them in the file.
  EXPECT_GT(warn_lines, 100u) << "the warnings' share is a quarter of the file";
  std::vector<std::string> last;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) last.push_back(line);
  ASSERT_FALSE(last.empty());
  // The final line counts each level's losses, and only those that lost any.
  const std::string& final_line = last.back();
  EXPECT_THAT(final_line, HasSubstr("log file size limit reached"));
  // Offered: 2001 INFO lines (counting "dropped as well"), 2000 DEBUG and 1001 WARN (counting the
  // network one). Each level's dropped count is its offered lines minus those kept, and "dropped"
  // is the total, 5002 minus all kept. ERROR lost nothing, so it gets no field.
  EXPECT_EQ(field(final_line, "dropped_info"), 2001u - info_lines);
  EXPECT_EQ(field(final_line, "dropped_debug"), 2000u - debug_lines);
  EXPECT_EQ(field(final_line, "dropped_warn"), 1001u - warn_lines);
  EXPECT_THAT(final_line, Not(HasSubstr("dropped_error")));
  EXPECT_EQ(field(final_line, "dropped"), 5002u - info_lines - debug_lines - warn_lines);
}

}  // namespace
