// A hostile scheduler for the waits that take something: a bounded channel, the
// change broadcast and a watch, used by tasks on eight threads (half of them on
// strands) whose every wait is cut short, at random, by a time-out, a race, a
// token, a cancelled parent or Asio's `||`. Nothing reported taken may be lost or
// doubled, whatever instant the cancellation picks.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using Kind = BroadcastEvent::Kind;
using test::Runtime;
using test::sleep_for;

enum class Cut { none, timeout, race, asio_or, token, parent, count };

class Dice {
 public:
  explicit Dice(std::uint32_t seed) : rng_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  Duration instant() { return std::chrono::microseconds(below(40)); }
  // Asio's `||` only on a strand, where the house rule allows it; there it is the
  // cut of every other wait, as it is the one that drops a loser's result.
  Cut cut(bool on_strand) {
    if (on_strand && below(2) == 0) return Cut::asio_or;
    for (;;) {
      const auto c = static_cast<Cut>(below(static_cast<int>(Cut::count)));
      if (c != Cut::asio_or) return c;
    }
  }

 private:
  std::mt19937 rng_;
};

// A parent whose cancellation slot fires after a while, unless its child is done.
struct Parent {
  Parent(const asio::any_io_executor& strand, Duration after) : timer(strand, after) {}
  asio::cancellation_signal signal;
  asio::steady_timer timer;
  bool done = false;
};

// Runs on a strand: `op` as the child of a parent cancelled after `after`.
template <typename T>
asio::awaitable<std::optional<T>> under_parent(asio::awaitable<T> op, Duration after) {
  auto strand = co_await asio::this_coro::executor;
  auto parent = std::make_shared<Parent>(strand, after);
  parent->timer.async_wait([parent](boost::system::error_code ec) {
    if (!ec && !parent->done) parent->signal.emit(asio::cancellation_type::terminal);
  });
  std::optional<T> value;
  try {
    auto child =
        asio::co_spawn(strand, std::move(op),
                       asio::bind_cancellation_slot(parent->signal.slot(), asio::use_awaitable));
    value.emplace(co_await std::move(child));
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  parent->done = true;
  parent->timer.cancel();
  co_return value;
}

// A token cancelled from whichever io thread runs the timer.
CancellationToken cancelled_later(const asio::any_io_executor& io, Duration after) {
  CancellationToken token;
  auto timer = std::make_shared<asio::steady_timer>(io, after);
  timer->async_wait([timer, token](boost::system::error_code) { token.cancel(); });
  return token;
}

// One wait, cut short by `cut` after `after`; its value when it delivered one.
template <typename T>
asio::awaitable<std::optional<T>> attempt(Cut cut, Duration after, asio::awaitable<T> op,
                                          asio::any_io_executor io) {
  using namespace asio::experimental::awaitable_operators;
  switch (cut) {
    case Cut::none:
      co_return co_await std::move(op);
    case Cut::timeout:
      co_return co_await with_timeout(after, std::move(op));
    case Cut::race: {
      auto sleeping = sleep_for(after);
      auto r = co_await race(std::move(op), std::move(sleeping));
      co_return std::move(std::get<0>(r.values));
    }
    case Cut::asio_or: {
      auto sleeping = sleep_for(after);
      auto r = co_await (std::move(op) || std::move(sleeping));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::get<0>(std::move(r));
    }
    case Cut::token: {
      const CancellationToken token = cancelled_later(io, after);
      auto stop = token.cancelled();
      auto r = co_await race(std::move(op), std::move(stop));
      co_return std::move(std::get<0>(r.values));
    }
    case Cut::parent: {
      const auto ex = co_await asio::this_coro::executor;
      auto parented = under_parent(std::move(op), after);
      if (detail::is_strand(ex)) co_return co_await std::move(parented);
      auto on_strand =
          asio::co_spawn(asio::make_strand(ex), std::move(parented), asio::use_awaitable);
      co_return co_await std::move(on_strand);
    }
    case Cut::count:
      break;
  }
  throw std::logic_error("no such cut");
}

// One task's waits: each cut short at random.
struct Cutter {
  Dice dice;
  bool on_strand;
  asio::any_io_executor io;

  template <typename T>
  asio::awaitable<std::optional<T>> operator()(asio::awaitable<T> op) {
    return attempt(dice.cut(on_strand), dice.instant(), std::move(op), io);
  }
};

struct Item {
  int producer;
  int seq;
};

asio::awaitable<void> produce(Sender<Item> tx, int producer, int items, std::uint32_t seed,
                              bool on_strand, asio::any_io_executor io) {
  Cutter cut{Dice(seed), on_strand, std::move(io)};
  for (int seq = 0; seq < items; ++seq) {
    const Item item{producer, seq};
    // Retried until reported sent: a send that was sent but reported cancelled would
    // arrive twice.
    for (;;) {
      auto sending = tx.send(item);
      auto sent = co_await cut(std::move(sending));
      if (sent) {
        if (!*sent) throw std::runtime_error("channel closed under a producer");
        break;
      }
    }
  }
}

asio::awaitable<std::vector<Item>> consume(Receiver<Item>& rx, std::uint32_t seed, bool on_strand,
                                           asio::any_io_executor io) {
  Cutter cut{Dice(seed), on_strand, std::move(io)};
  std::vector<Item> got;
  for (;;) {
    auto receiving = rx.recv();
    auto r = co_await cut(std::move(receiving));
    if (!r) continue;
    if (!*r) co_return got;
    got.push_back(**r);
  }
}

// Every notice received (or counted as missed) is acknowledged on `acks`.
asio::awaitable<std::uint64_t> count_notices(Broadcast::Receiver rx, Sender<int> acks,
                                             std::uint32_t seed, bool on_strand,
                                             asio::any_io_executor io) {
  Cutter cut{Dice(seed), on_strand, std::move(io)};
  std::uint64_t seen = 0;
  for (;;) {
    auto receiving = rx.recv();
    auto r = co_await cut(std::move(receiving));
    if (!r) continue;
    if (r->kind == Kind::closed) co_return seen;
    seen += r->kind == Kind::lagged ? r->missed : 1;
    acks.try_send(1);
  }
}

// Waits for one acknowledgement from each of `listeners`: every wait is then parked
// when the next notice or value wakes it. A notice or value lost to a cancellation is
// never acknowledged, and this fails.
asio::awaitable<void> acknowledged(Receiver<int>& acks, int listeners) {
  for (int i = 0; i < listeners; ++i) {
    auto ack = acks.recv();
    co_await with_timeout(2s, std::move(ack), "a listener lost what it was sent");
  }
}

// In lockstep first (every receiver waits when a notice comes), then in bursts
// (receivers fall behind and learn how many they missed).
asio::awaitable<void> send_notices(std::unique_ptr<Broadcast> events, Receiver<int>& acks,
                                   int listeners, int notices, std::uint32_t seed) {
  Dice dice(seed);
  for (int i = 0; i < notices; ++i) {
    events->send();
    if (i < notices / 2)
      co_await acknowledged(acks, listeners);
    else if (dice.below(4) == 0)
      co_await sleep_for(dice.instant());
  }
}

// The values a watcher saw, in order; each one acknowledged on `acks`.
asio::awaitable<std::vector<int>> watch_values(WatchReceiver<int> rx, Sender<int> acks,
                                               std::uint32_t seed, bool on_strand,
                                               asio::any_io_executor io) {
  Cutter cut{Dice(seed), on_strand, std::move(io)};
  std::vector<int> seen;
  for (;;) {
    auto waiting = rx.changed();
    auto r = co_await cut(std::move(waiting));
    if (!r) continue;
    if (!*r) co_return seen;
    seen.push_back(rx.value());
    acks.try_send(1);
  }
}

// Each value waits until every watcher has seen it.
asio::awaitable<void> publish(WatchSender<int> tx, Receiver<int>& acks, int watchers, int last) {
  for (int v = 1; v <= last; ++v) {
    tx.send(v);
    co_await acknowledged(acks, watchers);
  }
}

TEST(TakingWaitStress, NothingReportedTakenIsLostOrDoubled) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Runtime rt(8);
  const asio::any_io_executor io = rt.executor();
  int task = 0;
  // Every other task runs on a strand of its own.
  auto next = [&](std::uint32_t& task_seed) {
    task_seed = seed + static_cast<std::uint32_t>(task);
    const bool on_strand = task++ % 2 == 1;
    return std::pair<asio::any_io_executor, bool>(
        on_strand ? asio::any_io_executor(asio::make_strand(io)) : io, on_strand);
  };
  std::uint32_t s = 0;

  constexpr int kProducers = 4, kItems = 150;
  auto [tx, rx] = make_channel<Item>(2);
  for (int p = 0; p < kProducers; ++p) {
    auto [ex, strand] = next(s);
    spawn(ex, produce(tx, p, kItems, s, strand, io), nullptr);
  }
  { auto last = std::move(tx); }  // the producers hold the only senders now
  auto [consumer_ex, consumer_strand] = next(s);
  auto items = asio::co_spawn(consumer_ex, consume(rx, s, consumer_strand, io), asio::use_future);

  constexpr int kNotices = 400, kListeners = 4;
  auto events = std::make_unique<Broadcast>(8);
  auto [notice_acks_tx, notice_acks] = make_channel<int>(4 * kNotices);
  std::vector<std::future<std::uint64_t>> counts;
  for (int i = 0; i < kListeners; ++i) {
    auto [ex, strand] = next(s);
    counts.push_back(asio::co_spawn(
        ex, count_notices(events->subscribe(), notice_acks_tx, s, strand, io), asio::use_future));
  }
  next(s);
  auto notices_sent = asio::co_spawn(
      io, send_notices(std::move(events), notice_acks, kListeners, kNotices, s), asio::use_future);

  constexpr int kLast = 150, kWatchers = 4;
  auto [value_tx, value_rx] = make_watch(0);
  auto [value_acks_tx, value_acks] = make_channel<int>(4 * kLast);
  std::vector<std::future<std::vector<int>>> watched;
  for (int i = 0; i < kWatchers; ++i) {
    auto [ex, strand] = next(s);
    watched.push_back(
        asio::co_spawn(ex, watch_values(value_rx, value_acks_tx, s, strand, io), asio::use_future));
  }
  { auto unused = std::move(value_rx); }
  auto published = asio::co_spawn(io, publish(std::move(value_tx), value_acks, kWatchers, kLast),
                                  asio::use_future);

  ASSERT_EQ(items.wait_for(20s), std::future_status::ready);
  const auto got = items.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kItems));
  std::vector<int> expected(kProducers, 0);
  for (const auto& item : got) ASSERT_EQ(item.seq, expected[item.producer]++) << item.producer;

  ASSERT_EQ(notices_sent.wait_for(20s), std::future_status::ready);
  notices_sent.get();
  for (auto& c : counts) {
    ASSERT_EQ(c.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(c.get(), static_cast<std::uint64_t>(kNotices));
  }

  ASSERT_EQ(published.wait_for(20s), std::future_status::ready);
  published.get();
  for (auto& w : watched) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    // In lockstep, every value is seen, in order.
    std::vector<int> expected_values(kLast);
    for (int v = 1; v <= kLast; ++v) expected_values[v - 1] = v;
    EXPECT_EQ(w.get(), expected_values);
  }
}

}  // namespace
}  // namespace runtime
