#include "agent/log/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "protocol/error.hpp"
#include "protocol/text.hpp"
#include "runtime/thread_name.hpp"

namespace logging {

using tavorin::Error;

namespace {

using namespace std::chrono;

// How long the guard lets the writer empty the queue at the end.
constexpr auto final_write_limit = seconds(5);

void append_time(std::string& out, system_clock::time_point time) {
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1000000);
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  out += text;
}

}  // namespace

Field::Field(std::string_view name, const std::exception& error) : name(name) {
  const Error whole = tavorin::as_error(error);
  const auto& chain = whole.chain();
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) value += ": ";
    value += chain[i];
  }
}

namespace {

std::string format_fields(system_clock::time_point time, Level level, std::string_view target,
                          std::string_view message, std::span<const Field> fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  append_time(line, time);
  std::string_view name = level_name(level);
  line.append(6 - name.size(), ' ');
  line += name;
  line += ' ';
  line += target;
  line += ": ";
  protocol::text::append_escaped(line, message);
  for (const auto& field : fields) {
    line += ' ';
    protocol::text::append_escaped(line, field.name);
    line += '=';
    protocol::text::append_escaped(line, field.value);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string format_line(system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields) {
  return format_fields(time, level, target, message, std::span(fields.begin(), fields.size()));
}

std::string format_line(system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
  return format_fields(time, level, target, message, fields);
}

// The queue between the logging threads and the one writer thread.
class Core {
 public:
  Core(Filter filter, Clock clock, std::size_t capacity, std::unique_ptr<Sink> sink)
      : filter_(std::move(filter)),
        clock_(std::move(clock)),
        capacity_(capacity),
        sink_(std::move(sink)) {
    writer_ = std::thread([this] {
      runtime::name_this_thread("tavorin-log");
      run();
    });
  }

  bool admits(Level level, std::string_view target) const { return filter_.admits(level, target); }

  void log(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (!filter_.admits(level, target)) return;
    auto now = clock_();
    Entry entry{floor<days>(now), level, format_line(now, level, target, message, fields)};
    {
      std::lock_guard lock(mu_);
      // Newest lines go first when the disk cannot keep up: callers never wait.
      if (closing_ || queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(entry));
      ++queued_;
    }
    cv_.notify_one();
  }

  // For last_words: queues the line without ever waiting for the lock, then
  // waits until the writer has written it (and what was queued before it).
  // False when either did not happen by `deadline`.
  bool write_within(Level level, std::string line, steady_clock::time_point deadline) {
    std::uint64_t mine = 0;
    for (;;) {
      std::unique_lock lock(mu_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (closing_) return false;
        queue_.push_back(Entry{floor<days>(clock_()), level, std::move(line)});
        mine = ++queued_;
        break;
      }
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    cv_.notify_one();
    while (written_.load(std::memory_order_acquire) < mine) {
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  void summed(Level level, std::string_view target, std::string_view message, Fields key,
              Counts counts, steady_clock::duration interval, Fields latest) {
    if (!filter_.admits(level, target)) return;
    const auto now = steady_clock::now();
    bool wake = true;
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::span<const Field> kind(key.begin(), key.size());
      std::string id = kind_id(target, message, kind);
      auto it = tallies_.find(id);
      if (it == tallies_.end() && !kind.empty() && keyed_ >= summed_kinds) {
        forget_idle_locked(now);
        if (keyed_ >= summed_kinds) {
          // Too many kinds to follow one by one: this one joins the sum of
          // its message, so a flood of kinds still costs a line an interval.
          kind = {};
          id = kind_id(target, message, kind);
          it = tallies_.find(id);
        }
      }
      if (it == tallies_.end()) {
        it = tallies_.emplace(std::move(id), Tally(level, target, message, kind, interval)).first;
        if (!kind.empty()) ++keyed_;
      }
      Tally& tally = it->second;
      tally.interval = interval;  // the caller's latest word
      tally.add(counts, latest);
      if (tally.pending || (tally.written && now - tally.last < tally.interval)) {
        // The writer already waits for a pending line.
        wake = !tally.pending;
        tally.pending = true;
      } else {
        push_locked(level, tally.line(clock_()));
        tally.written = true;
        tally.last = now;
      }
    }
    if (wake) cv_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
      deadline_ = steady_clock::now() + final_write_limit;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    sink_.reset();
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    sys_days day;
    Level level;
    std::string line;
  };

  static std::string kind_id(std::string_view target, std::string_view message,
                             std::span<const Field> key) {
    std::string id;
    id.append(target).append(1, '\0').append(message);
    for (const auto& field : key)
      id.append(1, '\0').append(field.name).append(1, '=').append(field.value);
    return id;
  }

  // Kinds that have nothing pending and whose interval has passed start again
  // as new ones.
  void forget_idle_locked(steady_clock::time_point now) {
    std::erase_if(tallies_, [&](const auto& entry) {
      if (!entry.second.idle(now)) return false;
      if (!entry.second.key.empty()) --keyed_;
      return true;
    });
  }

  // The events of one summed kind and the sums not yet written.
  struct Tally {
    Tally(Level level, std::string_view target, std::string_view message,
          std::span<const Field> key, steady_clock::duration interval)
        : level(level), target(target), message(message), interval(interval) {
      for (const auto& field : key) this->key.emplace_back(std::string(field.name), field.value);
    }
    void add(Counts counts, Fields fields) {
      if (fields.size() > 0) {
        latest.clear();
        for (const auto& field : fields) latest.emplace_back(std::string(field.name), field.value);
      }
      for (const auto& count : counts) {
        auto it = std::find_if(sums.begin(), sums.end(),
                               [&](const auto& sum) { return sum.first == count.name; });
        if (it == sums.end()) it = sums.insert(sums.end(), {std::string(count.name), 0});
        it->second += count.value;
      }
    }
    // The line of what was added since the last one; the sums start again.
    std::string line(system_clock::time_point time) {
      std::vector<Field> fields;
      for (const auto& [name, value] : key) fields.emplace_back(name, value);
      for (const auto& [name, value] : latest) fields.emplace_back(name, value);
      for (const auto& [name, value] : sums) fields.emplace_back(name, value);
      std::string text = format_fields(time, level, target, message, fields);
      for (auto& sum : sums) sum.second = 0;
      pending = false;
      return text;
    }
    steady_clock::time_point due() const { return last + interval; }
    bool idle(steady_clock::time_point now) const { return !pending && now - last >= interval; }

    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> key;
    std::vector<std::pair<std::string, std::string>> latest;  // of the last event
    std::vector<std::pair<std::string, std::uint64_t>> sums;
    steady_clock::duration interval;
    steady_clock::time_point last;  // when the last line was written
    bool written = false;
    bool pending = false;
  };

  // Every line goes on the queue; summed lines may pass its capacity, since
  // there are at most `summed_kinds` of them per interval (and one per message).
  void push_locked(Level level, std::string line) {
    const auto now = clock_();
    if (queue_.size() >= capacity_ + summed_kinds) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(Entry{floor<days>(now), level, std::move(line)});
    ++queued_;
  }

  // Queues the pending summed lines that are due by `now`; returns when the
  // next one is due (max: none pending).
  steady_clock::time_point queue_due_locked(steady_clock::time_point now) {
    auto next = steady_clock::time_point::max();
    for (auto& [id, tally] : tallies_) {
      if (!tally.pending) continue;
      if (tally.due() <= now) {
        push_locked(tally.level, tally.line(clock_()));
        tally.last = steady_clock::now();
      } else {
        next = std::min(next, tally.due());
      }
    }
    return next;
  }

  void run() {
    std::deque<Entry> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        for (;;) {
          // At the end every pending sum is written, due or not.
          const auto next =
              queue_due_locked(closing_ ? steady_clock::time_point::max() : steady_clock::now());
          if (closing_ || !queue_.empty()) break;
          if (next == steady_clock::time_point::max()) {
            cv_.wait(lock);
          } else {
            cv_.wait_until(lock, next);
          }
        }
        if (queue_.empty() || (closing_ && steady_clock::now() > deadline_)) return;
        batch.swap(queue_);
      }
      for (const auto& entry : batch) sink_->write_level(entry.day, entry.level, entry.line);
      sink_->flush();
      written_.fetch_add(batch.size(), std::memory_order_release);
      batch.clear();
    }
  }

  const Filter filter_;
  const Clock clock_;
  const std::size_t capacity_;
  std::unique_ptr<Sink> sink_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::map<std::string, Tally, std::less<>> tallies_;
  std::size_t keyed_ = 0;  // tallies with a key
  bool closing_ = false;
  steady_clock::time_point deadline_;
  std::atomic<std::uint64_t> dropped_{0};
  std::uint64_t queued_ = 0;               // lines ever queued, under mu_
  std::atomic<std::uint64_t> written_{0};  // of those, the ones written out
  std::thread writer_;
};

namespace {

// Held shared by every event and exclusively only to install or remove the
// core, so no event can reach a core that is being torn down.
std::shared_mutex installed_mu;
Core* installed = nullptr;

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    logging::log(from_spdlog(msg.level), name.empty() ? "tavorin_agent" : name,
                 std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

void log(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::shared_lock lock(installed_mu);
  if (installed != nullptr) installed->log(level, target, message, fields);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(installed_mu);
  return installed != nullptr && installed->admits(level, target);
}

void summed(Level level, std::string_view target, std::string_view message, Fields key,
            Counts counts, std::chrono::steady_clock::duration interval, Fields latest) {
  std::shared_lock lock(installed_mu);
  if (installed != nullptr)
    installed->summed(level, target, message, key, counts, interval, latest);
}

bool last_words(const std::filesystem::path& logs_dir, Level level, std::string_view target,
                std::string_view message, Fields fields,
                std::chrono::steady_clock::time_point deadline) {
  const auto now = system_clock::now();
  std::string line = format_line(now, level, target, message, fields);
  for (;;) {
    if (installed_mu.try_lock_shared()) {
      std::shared_lock lock(installed_mu, std::adopt_lock);
      if (installed != nullptr && installed->write_within(level, line, deadline)) return true;
      break;
    }
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The writer is stuck, gone or too slow: straight onto the end of today's
  // file. Appends are whole, so the line never cuts into one the writer adds.
  const auto path = logs_dir / daily_file_name(floor<days>(now));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return whole;
}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void Guard::release() noexcept {
  if (!core_) return;
  {
    std::unique_lock lock(installed_mu);
    if (installed == core_.get()) installed = nullptr;
  }
  core_->close();
  core_.reset();
}

std::uint64_t Guard::dropped() const noexcept {
  return core_ ? core_->dropped() : 0;
}

Guard start(Options options) {
  silence_console();
  auto clock = options.clock;
  std::unique_ptr<Sink> sink = std::move(options.sink);
  if (!sink) {
    sink = std::make_unique<DailyFile>(options.logs_dir, floor<days>(clock()), max_log_files,
                                       options.max_file_bytes, clock);
  }
  auto core = std::make_shared<Core>(std::move(options.filter), std::move(clock), options.capacity,
                                     std::move(sink));
  {
    std::unique_lock lock(installed_mu);
    if (installed != nullptr) {
      lock.unlock();
      core->close();
      throw Error("logging already started");
    }
    installed = core.get();
  }
  return Guard(std::move(core));
}

Guard start(const std::filesystem::path& data_dir) {
  Options options;
  options.logs_dir = data_dir / "logs";
  const char* env = std::getenv(filter_env);
  std::string ignored;
  options.filter = Filter::from_env(env, &ignored);
  Guard guard = start(std::move(options));
  // Who set the variable expects other lines than the default gives.
  if (!ignored.empty()) {
    warn("tavorin_agent", "TAVORIN_LOG ignored; default filter applies",
         {{"value", env}, {"reason", ignored}, {"filter", default_filter_text}});
  }
  return guard;
}

void silence_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

}  // namespace logging
