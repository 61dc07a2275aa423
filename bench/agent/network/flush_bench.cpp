// One flush of the peer engine with a full store: 10,000 transfers (2,000 of
// the peer, all but 30 of them final) and 100 pending chats, from the outbox
// wake until the raw peer has read the last record of the batch. The baseline
// makes the same store calls (the peer's messages, one save per chat, all
// transfers) and sends the same records through two raw connections.
//
//   network_bench --benchmark_filter=Flush --benchmark_repetitions=5
//
// The ratio is BM_Flush over BM_FlushBaseline; `tick_share_pct` is the flush
// as a share of the engine's 2-second tick.
//
// BM_FlushHistory/1 is one flush with the store at its limits (100,000
// messages, 99,900 of them sent to the peer; 10,000 transfers, 9,900 of them
// the peer's finished outgoing ones), BM_FlushHistory/0 the same with 100 of
// each: the ratio is /1 over /0. Both batches hold the same records.
//
//   network_bench --benchmark_filter=FlushHistory --benchmark_repetitions=5
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"
#include "store/async.hpp"
#include "store/database.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace network_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Control;
using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

constexpr int kTransfers = 10'000;
constexpr int kPeerShare = 5;  // every fifth transfer is the peer's: 2,000
constexpr int kOpenOutgoing = 15;
constexpr int kOpenIncoming = 15;
constexpr int kChats = 100;
constexpr auto kTick = 2s;

std::string numbered_id(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// The n-th final transfer: every final state of the flush table in turn.
void make_final(Transfer& t, int n) {
  switch (n % 8) {
    case 0:
      t.direction = Direction::outgoing, t.status = TransferStatus::completed;
      break;
    case 1:
      t.direction = Direction::outgoing, t.status = TransferStatus::rejected;
      break;
    case 2:
      t.direction = Direction::outgoing, t.status = TransferStatus::failed;
      break;
    case 3:
      t.direction = Direction::outgoing, t.status = TransferStatus::failed;
      t.failure_kind = protocol::TransferFailureKind::source_unavailable;
      break;
    case 4:
      t.direction = Direction::incoming, t.status = TransferStatus::completed;
      break;
    case 5:
      t.direction = Direction::incoming, t.status = TransferStatus::rejected;
      break;
    case 6:
      t.direction = Direction::incoming, t.status = TransferStatus::failed;
      break;
    default:
      t.direction = Direction::incoming, t.status = TransferStatus::cancelled;
      break;
  }
  if (t.status == TransferStatus::completed) t.offset = t.size;
}

// The store as the flush finds it, written in one transaction (the store's own
// calls check the limits against every row, which is quadratic to fill).
void fill(Agent& agent, const std::string& peer) {
  const std::vector<std::string> others = {std::string(64, 'b'), std::string(64, 'c'),
                                           std::string(64, 'd'), std::string(64, 'e')};
  std::vector<Transfer> rows;
  int peer_rows = 0;
  for (int i = 0; i < kTransfers; ++i) {
    Transfer t;
    t.id = numbered_id(i + 1);
    t.name = "report " + std::to_string(i) + ".pdf";
    t.size = 1000;
    t.sha256 = std::string(64, 'c');
    t.created_at = 1'700'000'000'000 + i;
    if (i % kPeerShare == 0) {
      t.peer_id = peer;
      const int n = peer_rows++;
      if (n < kOpenOutgoing) {
        t.direction = Direction::outgoing;
        t.status = n % 2 == 0 ? TransferStatus::transferring : TransferStatus::awaiting_accept;
        std::ofstream(agent.data_dir / "spool" / (t.id + ".send"), std::ios::binary)
            << std::string(t.size, 'x');
      } else if (n < kOpenOutgoing + kOpenIncoming) {
        t.direction = Direction::incoming;
        t.status = n % 2 == 0 ? TransferStatus::transferring : TransferStatus::paused;
      } else {
        make_final(t, n);
      }
    } else {
      t.peer_id = others[static_cast<std::size_t>(i) % others.size()];
      make_final(t, i);
    }
    rows.push_back(std::move(t));
  }
  agent.state->store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    for (const auto& t : rows) insert_row(s, "INSERT INTO transfers VALUES (?,?,?)", t);
    tx.commit();
  });
  for (int i = 0; i < kChats; ++i) {
    agent.state->store.insert_message(protocol::Message{
        protocol::new_uuid(), peer, Direction::outgoing, "message " + std::to_string(i),
        1'700'000'000'000 + i, protocol::MessageStatus::pending});
  }
}

// Reads `count` frames, the first of them a Ping; false when one is late.
asio::awaitable<bool> read_batch(transport::Connection& peer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto frame = co_await runtime::with_timeout(5s, peer.recv());
    if (!frame) co_return false;
    if (i == 0) {
      const auto* control = std::get_if<Control>(&*frame);
      if (control == nullptr || !std::holds_alternative<Control::Ping>(*control)) co_return false;
    }
  }
  co_return true;
}

// Every frame until the link has been quiet for a while.
asio::awaitable<std::vector<Control>> read_until_quiet(transport::Connection& peer) {
  std::vector<Control> out;
  for (;;) {
    auto frame = co_await runtime::with_timeout(1s, peer.recv());
    if (!frame) co_return out;
    if (const auto* control = std::get_if<Control>(&*frame)) out.push_back(*control);
  }
}

// A store with the bench's rows, an engine on it and a raw peer on the other
// end; `batch` is the engine's second flush as the peer read it: every flush
// after a session's first leaves out the final states that one sent.
struct FlushSetup {
  Runtime rt;
  BenchDir dir{"tavorin-flush-bench"};
  Agent agent{dir.path() / "agent", wake_only()};
  transport::KeyPair peer_keys = transport::keypair();
  protocol::Device peer{transport::device_id(peer_keys.public_key), "peer", "linux"};
  Link link = connect(rt, agent.keys.private_key, peer_keys.private_key);
  std::optional<Engine> engine;
  std::vector<Control> batch;

  FlushSetup() {
    agent.state->store.pin(peer, std::string(64, 'e'));
    fill(agent, peer.id);
    engine.emplace(rt, agent.state, *link.initiator, peer.id, std::string(64, '1'));
    batch = rt.run(read_until_quiet(*link.responder));
    agent.state->outbox.notify_all();
    batch = rt.run(read_until_quiet(*link.responder));
  }
  ~FlushSetup() { engine.reset(); }
};

void report(benchmark::State& st, double total_s, std::size_t records) {
  const double mean_s = total_s / static_cast<double>(st.iterations());
  st.counters["records"] = static_cast<double>(records);
  st.counters["tick_share_pct"] = 100.0 * mean_s / std::chrono::duration<double>(kTick).count();
}

void BM_Flush(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  FlushSetup s;
  if (s.batch.size() < 1 + kChats) return st.SkipWithError("the first flush was not read");
  double total = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    s.agent.state->outbox.notify_all();
    const bool whole = s.rt.run(read_batch(*s.link.responder, s.batch.size()));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!whole) return st.SkipWithError("a flush did not come whole");
    st.SetIterationTime(elapsed);
    total += elapsed;
    // The engine is back at its wait before the next wake, which it would miss otherwise.
    std::this_thread::sleep_for(5ms);
  }
  report(st, total, s.batch.size());
}
BENCHMARK(BM_Flush)->UseManualTime()->Unit(benchmark::kMillisecond);

// A history of `sent` sent chats and `ended` finished outgoing transfers with
// the peer, `others` rows of each with another peer, and 5 pending chats and 5
// open incoming transfers of the peer at its end: every shape gives the same
// batch.
void fill_history(Agent& agent, const std::string& peer, int sent, int ended_count, int others) {
  const std::string other(64, 'b');
  agent.state->store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    auto chat = [&](int i, const std::string& to, protocol::MessageStatus status) {
      const protocol::Message m{numbered_id(i),        to,
                                Direction::outgoing,   "message " + std::to_string(i),
                                1'700'000'000'000 + i, status};
      insert_row(s, "INSERT INTO messages VALUES (?,?,?)", m);
    };
    auto file = [&](int i, const std::string& to, Direction direction, TransferStatus status) {
      Transfer t;
      t.id = numbered_id(i);
      t.peer_id = to;
      t.direction = direction;
      t.status = status;
      t.name = "report " + std::to_string(i) + ".pdf";
      t.size = 1000;
      t.sha256 = std::string(64, 'c');
      t.created_at = 1'700'000'000'000 + i;
      if (status == TransferStatus::completed) t.offset = t.size;
      insert_row(s, "INSERT INTO transfers VALUES (?,?,?)", t);
    };
    int n = 0;
    for (int i = 0; i < sent; ++i) chat(++n, peer, protocol::MessageStatus::sent);
    for (int i = 0; i < others; ++i) chat(++n, other, protocol::MessageStatus::sent);
    for (int i = 0; i < 5; ++i) chat(++n, peer, protocol::MessageStatus::pending);
    const TransferStatus ended[] = {TransferStatus::completed, TransferStatus::rejected,
                                    TransferStatus::failed};
    for (int i = 0; i < ended_count; ++i) file(++n, peer, Direction::outgoing, ended[i % 3]);
    for (int i = 0; i < others; ++i) file(++n, other, Direction::incoming, ended[i % 3]);
    for (int i = 0; i < 5; ++i) file(++n, peer, Direction::incoming, TransferStatus::paused);
    tx.commit();
  });
}

void BM_FlushHistory(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  const bool full = st.range(0) != 0;
  Runtime rt;
  BenchDir dir{"tavorin-flush-history-bench"};
  Agent agent{dir.path() / "agent", wake_only()};
  const auto peer_keys = transport::keypair();
  const protocol::Device peer{transport::device_id(peer_keys.public_key), "peer", "linux"};
  Link link = connect(rt, agent.keys.private_key, peer_keys.private_key);
  agent.state->store.pin(peer, std::string(64, 'e'));
  // At the limits 99,900 messages and 9,900 transfers of the peer among
  // 100,000 and 10,000; else 100 of each, all the peer's.
  if (full) {
    fill_history(agent, peer.id, 99'895, 9'895, 100);
  } else {
    fill_history(agent, peer.id, 95, 95, 0);
  }
  std::optional<Engine> engine;
  engine.emplace(rt, agent.state, *link.initiator, peer.id, std::string(64, '1'));
  const auto batch = rt.run(read_until_quiet(*link.responder));
  if (batch.size() != 11) return st.SkipWithError("the first flush was not 11 records");
  double total = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    agent.state->outbox.notify_all();
    const bool whole = rt.run(read_batch(*link.responder, batch.size()));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!whole) return st.SkipWithError("a flush did not come whole");
    st.SetIterationTime(elapsed);
    total += elapsed;
    std::this_thread::sleep_for(5ms);
  }
  report(st, total, batch.size());
  engine.reset();
}
BENCHMARK(BM_FlushHistory)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The flush's store calls and records without the engine.
asio::awaitable<void> bare_flush(store::AsyncStore db, std::string peer,
                                 const std::vector<Control>& batch, Link& link) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<protocol::Message> messages = co_await db.messages(peer);
  for (auto& message : messages) {
    if (message.direction != Direction::outgoing) continue;
    message.status = protocol::MessageStatus::sending;
    co_await db.save_message(std::move(message));
  }
  std::vector<Transfer> transfers = co_await db.transfers();
  benchmark::DoNotOptimize(transfers.data());
  auto send = [&]() -> asio::awaitable<void> {
    for (const auto& record : batch) co_await link.initiator->control(record);
  };
  co_await (send() && read_batch(*link.responder, batch.size()));
}

void BM_FlushBaseline(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  FlushSetup s;
  if (s.batch.size() < 1 + kChats) return st.SkipWithError("the first flush was not read");
  const auto raw_keys = transport::keypair();
  Link raw = connect(s.rt, raw_keys.private_key, s.peer_keys.private_key);
  const store::AsyncStore db(s.agent.state->store);
  double total = 0;
  for (auto _ : st) {
    const auto start = Clock::now();
    s.rt.run(bare_flush(db, s.peer.id, s.batch, raw));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    st.SetIterationTime(elapsed);
    total += elapsed;
  }
  report(st, total, s.batch.size());
}
BENCHMARK(BM_FlushBaseline)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace network_bench
