// What one flooding peer makes the agent give up at the history limits, with
// the peer on a raw connection to a real engine. Each benchmark runs once and
// reports what is left; the times are the flood's.
//
//   network_bench --benchmark_filter=Room
//
// BM_RoomFailedOffers: the user has 5 completed uploads to a friend; the
// flooder sends 10,000 offers, each followed at once by a data fragment, which
// is refused ("transfer was not accepted") and fails the transfer. Then the
// user's upload reserves its place and the friend offers a file.
// BM_RoomChats: the friend's conversation holds 1,000 chats; the flooder sends
// 100,500 chats. How many of the friend's chats are left.
// BM_RoomRemovedEnds: the flooder's offer waited and was rejected, then 9,999
// more of its transfers came (final ones) and one more offer made room; the
// flooder offers the rejected one again. And an outgoing transfer to the
// flooder cancelled while it was away, removed the same way: what the
// flooder's report on it gets back.
#include <chrono>
#include <string>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"
#include "store/database.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace network_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::Control;
using protocol::Direction;
using protocol::Frame;
using protocol::Message;
using protocol::MessageStatus;
using protocol::Transfer;
using protocol::TransferStatus;

std::string id_of(int n, char kind = '4') {
  std::string tail = std::to_string(n);
  return std::string("00000000-0000-") + kind + "000-8000-" + std::string(12 - tail.size(), '0') +
         tail;
}

Transfer file(const std::string& id, const std::string& peer, Direction direction,
              TransferStatus status) {
  Transfer t;
  t.id = id;
  t.peer_id = peer;
  t.direction = direction;
  t.status = status;
  t.name = "report.pdf";
  t.size = 1000;
  t.sha256 = std::string(64, 'c');
  t.created_at = 1'700'000'000'000;
  if (status == TransferStatus::completed) t.offset = t.size;
  return t;
}

int64_t count(Agent& agent, const std::string& query) {
  return agent.state->store.run([&](store::Session& s) {
    auto st = s.db().prepare(query);
    st.step();
    return st.int64(0);
  });
}

// The next control record within 5 s, or nothing.
asio::awaitable<std::optional<Control>> next_control(transport::Connection& peer) {
  for (;;) {
    auto frame = co_await runtime::with_timeout(5s, peer.recv());
    if (!frame) co_return std::nullopt;
    if (auto* control = std::get_if<Control>(&*frame)) co_return *control;
  }
}

// Sends `record` and reads records until one satisfies `wanted`; false when
// none came in time.
template <class Wanted>
asio::awaitable<bool> exchange(transport::Connection& peer, Frame record, Wanted wanted) {
  co_await peer.send(record);
  for (;;) {
    auto control = co_await next_control(peer);
    if (!control) co_return false;
    if (wanted(*control)) co_return true;
  }
}

bool state_of(const Control& c, const std::string& id) {
  const auto* s = std::get_if<Control::TransferState>(&c);
  return s != nullptr && s->id == id;
}

// The agent, a paired flooder on a raw connection to its engine, and a friend
// known only by its rows.
struct Setup {
  Runtime rt;
  BenchDir dir{"tavorin-room-bench"};
  Agent agent{dir.path() / "agent", wake_only()};
  transport::KeyPair flooder_keys = transport::keypair();
  protocol::Device flooder{transport::device_id(flooder_keys.public_key), "flooder", "linux"};
  std::string friend_id = std::string(64, 'f');
  Link link = connect(rt, agent.keys.private_key, flooder_keys.private_key);
  std::optional<Engine> engine;

  Setup() { agent.state->store.pin(flooder, std::string(64, 'e')); }
  void start() {
    engine.emplace(rt, agent.state, *link.initiator, flooder.id, std::string(64, '1'));
  }
  ~Setup() { engine.reset(); }
  transport::Connection& peer() { return *link.responder; }
};

void BM_RoomFailedOffers(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  for (auto _ : st) {
    Setup s;
    s.agent.state->store.run([&](store::Session& session) {
      for (int i = 0; i < 5; ++i) {
        insert_row(
            session, "INSERT INTO transfers VALUES (?,?,?)",
            file(id_of(i + 1, '5'), s.friend_id, Direction::outgoing, TransferStatus::completed));
      }
    });
    s.start();
    const auto start = Clock::now();
    int failed = 0;
    for (int i = 0; i < 10'000; ++i) {
      const std::string id = id_of(i + 1);
      const Transfer t = file(id, s.flooder.id, Direction::incoming, TransferStatus::offered);
      const Control offer{Control::Offer{id, t.name, t.size, t.sha256, t.created_at, false}};
      protocol::FrameData data{protocol::read_uuid(id), 0, true, std::vector<uint8_t>(1, 'x')};
      const bool answered = s.rt.run(
          exchange(s.peer(), Frame{offer}, [&](const Control& c) { return state_of(c, id); }));
      const bool refused =
          answered && s.rt.run(exchange(s.peer(), Frame{data},
                                        [&](const Control& c) { return state_of(c, id); }));
      if (!refused) return st.SkipWithError(("flood stopped at " + std::to_string(i)).c_str());
      ++failed;
    }
    st.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    st.counters["failed_offers"] = failed;
    st.counters["friend_rows_kept"] = static_cast<double>(
        count(s.agent, "SELECT COUNT(*) FROM transfers WHERE peer='" + s.friend_id + "'"));
    std::string label;
    try {
      s.agent.state->store.reserve_upload("user-upload", 1000);
      label = "upload: taken";
    } catch (const std::exception& e) {
      label = std::string("upload: ") + e.what();
    }
    try {
      s.agent.state->store.receive_offer(
          file(id_of(1, '6'), s.friend_id, Direction::incoming, TransferStatus::offered),
          1ull << 40, false);
      label += "; friend's offer: taken";
    } catch (const std::exception& e) {
      label += std::string("; friend's offer: ") + e.what();
    }
    st.SetLabel(label);
  }
}
BENCHMARK(BM_RoomFailedOffers)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RoomChats(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  for (auto _ : st) {
    Setup s;
    s.agent.state->store.run([&](store::Session& session) {
      store::Transaction tx(session.db());
      for (int i = 0; i < 1'000; ++i) {
        insert_row(session, "INSERT INTO messages VALUES (?,?,?)",
                   Message{id_of(i + 1, '7'), s.friend_id, Direction::incoming,
                           "hi " + std::to_string(i), 1'700'000'000'000 + i, MessageStatus::sent});
      }
      tx.commit();
    });
    s.start();
    const auto start = Clock::now();
    double kept_after_100k = -1;
    for (int i = 0; i < 100'500; ++i) {
      const std::string id = id_of(i + 1);
      const Control chat{Control::Chat{id, "flood " + std::to_string(i), 1'700'000'000'000}};
      const bool acked = s.rt.run(exchange(s.peer(), Frame{chat}, [&](const Control& c) {
        const auto* ack = std::get_if<Control::ChatAck>(&c);
        return ack != nullptr && ack->id == id;
      }));
      if (!acked) return st.SkipWithError(("flood stopped at " + std::to_string(i)).c_str());
      if (i + 1 == 100'000) {
        kept_after_100k = static_cast<double>(
            count(s.agent, "SELECT COUNT(*) FROM messages WHERE peer='" + s.friend_id + "'"));
      }
    }
    st.counters["flood_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    st.counters["friend_kept_at_100k"] = kept_after_100k;
    st.counters["friend_kept"] = static_cast<double>(
        count(s.agent, "SELECT COUNT(*) FROM messages WHERE peer='" + s.friend_id + "'"));
    st.counters["messages"] = static_cast<double>(count(s.agent, "SELECT COUNT(*) FROM messages"));
  }
}
BENCHMARK(BM_RoomChats)->Iterations(1)->Unit(benchmark::kSecond);

std::string describe(const std::optional<Control>& c) {
  if (!c) return "nothing";
  if (const auto* s = std::get_if<Control::TransferState>(&*c))
    return std::string(protocol::to_string(s->status));
  if (std::holds_alternative<Control::Cancel>(*c)) return "Cancel";
  return "other";
}

void BM_RoomRemovedEnds(benchmark::State& st) {
  if (auto why = unsuitable_folder()) return st.SkipWithError(why->c_str());
  for (auto _ : st) {
    Setup s;
    const std::string rejected = id_of(1, '8');
    const std::string cancelled = id_of(2, '8');
    s.agent.state->store.run([&](store::Session& session) {
      store::Transaction tx(session.db());
      insert_row(session, "INSERT INTO transfers VALUES (?,?,?)",
                 file(rejected, s.flooder.id, Direction::incoming, TransferStatus::rejected));
      insert_row(session, "INSERT INTO transfers VALUES (?,?,?)",
                 file(cancelled, s.flooder.id, Direction::outgoing, TransferStatus::cancelled));
      for (int i = 0; i < 9'998; ++i) {
        insert_row(
            session, "INSERT INTO transfers VALUES (?,?,?)",
            file(id_of(i + 1, '9'), s.flooder.id, Direction::incoming, TransferStatus::completed));
      }
      tx.commit();
    });
    s.start();
    // Two new offers make room for themselves.
    for (int i = 0; i < 2; ++i) {
      const std::string id = id_of(i + 1);
      const Transfer t = file(id, s.flooder.id, Direction::incoming, TransferStatus::offered);
      const Control offer{Control::Offer{id, t.name, t.size, t.sha256, t.created_at, false}};
      s.rt.run(exchange(s.peer(), Frame{offer}, [&](const Control& c) { return state_of(c, id); }));
    }
    const bool gone = count(s.agent, "SELECT COUNT(*) FROM transfers WHERE id IN ('" + rejected +
                                         "','" + cancelled + "')") == 0;
    const Transfer t = file(rejected, s.flooder.id, Direction::incoming, TransferStatus::offered);
    s.rt.run(s.peer().send(
        Frame{Control{Control::Offer{rejected, t.name, t.size, t.sha256, t.created_at, false}}}));
    const auto reoffer = s.rt.run(next_control(s.peer()));
    s.rt.run(s.peer().send(
        Frame{Control{Control::TransferState{cancelled, TransferStatus::transferring, 0}}}));
    const auto report = s.rt.run([&]() -> asio::awaitable<std::optional<Control>> {
      auto frame = co_await runtime::with_timeout(2s, s.peer().recv());
      if (!frame) co_return std::nullopt;
      if (auto* control = std::get_if<Control>(&*frame)) co_return *control;
      co_return std::nullopt;
    }());
    st.counters["both_removed"] = gone ? 1 : 0;
    st.SetLabel("re-offer of the rejected one: " + describe(reoffer) +
                "; report on the cancelled one: " + describe(report));
  }
}
BENCHMARK(BM_RoomRemovedEnds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace network_bench
