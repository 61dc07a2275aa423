#pragma once
// One engine on a real loopback connection: a state over a temporary store with
// the peer paired and registered, the engine on one end, and the test as a raw
// peer on the other end that sends and reads any record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent/network/engine.hpp"
#include "protocol/control.hpp"
#include "protocol/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"
#include "runtime/watch.hpp"
#include "state/transfers.hpp"
#include "store/database.hpp"
#include "transport/connection.hpp"
#include "transport/identity.hpp"

namespace engine_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace state_test;
using protocol::Control;
using protocol::Frame;
using protocol::Message;
using protocol::MessageStatus;

// Waits short enough that a test of the heartbeat takes well under a second.
inline state::Timing fast_timing(std::chrono::milliseconds tick = 40ms,
                                 std::chrono::milliseconds silence = 400ms) {
  state::Timing t;
  t.tick = tick;
  t.silence = silence;
  t.resend = 300ms;
  t.handshake = 5s;
  t.write = 5s;
  return t;
}

using Clock = std::chrono::steady_clock;

inline const std::string kToken = std::string(64, '1');

// A frame as one line: a control record's JSON, or a fragment's place and size.
inline std::string describe(const Frame& frame) {
  if (const auto* control = std::get_if<Control>(&frame)) {
    protocol::json::Writer w;
    protocol::write(w, *control);
    return std::move(w).take();
  }
  const auto& data = std::get<protocol::FrameData>(frame);
  return "data " + protocol::uuid_to_text(data.id) + " " + std::to_string(data.offset) + "+" +
         std::to_string(data.data.size()) + (data.last ? " last" : "");
}
inline std::string describe(const std::vector<Control>& batch) {
  std::string out;
  for (const auto& c : batch) out += describe(Frame{c}) + "\n";
  return out;
}

// Puts the process's engine seams back when the test ends.
struct SeamsGuard {
  SeamsGuard() = default;
  SeamsGuard(const SeamsGuard&) = delete;
  SeamsGuard& operator=(const SeamsGuard&) = delete;
  ~SeamsGuard() { network::engine_seams() = {}; }
};

inline std::string message_id(int n) {
  std::string tail = std::to_string(n);
  return "10000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

inline Message outgoing(int n, MessageStatus status, const std::string& peer = kPeer) {
  return Message{message_id(n),         peer,  Direction::outgoing, "hello " + std::to_string(n),
                 1'700'000'000'000 + n, status};
}

// Stored rows as one transaction of plain inserts: the store's own calls check
// the limits against every row, which is quadratic to fill.
inline void insert_rows(store::Store& store, const std::vector<Message>& messages,
                        const std::vector<Transfer>& transfers) {
  store.run([&](store::Session& s) {
    store::Transaction tx(s.db());
    auto insert = [&](std::string_view sql, const auto& r) {
      s.db().prepare(sql).bind(1, r.id).bind(2, r.peer_id).bind(3, protocol::to_json(r)).run();
    };
    for (const auto& m : messages) insert("INSERT INTO messages VALUES (?,?,?)", m);
    for (const auto& t : transfers) insert("INSERT INTO transfers VALUES (?,?,?)", t);
    tx.commit();
  });
}

struct EngineFixture : TransferFixture {
  explicit EngineFixture(state::Timing timing = fast_timing()) : TransferFixture(timing) {
    pair(kPeer);
  }
  ~EngineFixture() {
    stop();
    agent_end.reset();
    peer_end.reset();
  }

  // Connects, registers the session under `kToken` and starts the engine.
  void start() {
    register_session();
    connect();
    auto promise = std::make_shared<std::promise<std::string>>();
    outcome = promise->get_future().share();
    strand.emplace(asio::make_strand(runtime.executor()));
    asio::co_spawn(*strand, network::ready(state, *agent_end, kPeer, kToken),
                   asio::bind_cancellation_slot(cancel.slot(), [promise](std::exception_ptr e) {
                     std::string message = "returned";
                     try {
                       if (e) std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       message = x.what();
                     }
                     promise->set_value(message);
                   }));
  }

  // Registers `kToken` as the peer's session, as the session does before its engine.
  void register_session() {
    auto [close_tx, close_rx] = runtime::make_watch(false);
    auto [alive_tx, alive_rx] = runtime::make_watch(false);
    close_watch.emplace(std::move(close_rx));
    alive.emplace(std::move(alive_tx));
    state->active.with_lock([&](auto& map) {
      map.insert_or_assign(kPeer,
                           state::Active{kToken, std::move(close_tx), std::move(alive_rx), false});
    });
  }

  // Drops the engine as its session would, and waits until it has ended.
  void stop() {
    if (!strand || !outcome.valid()) return;
    // On the engine's strand, and only while it runs: its end (on the same
    // strand) is the last use of the signal's handler.
    std::promise<void> emitted;
    asio::post(*strand, [this, &emitted] {
      if (outcome.wait_for(0s) != std::future_status::ready)
        cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    outcome.wait_for(10s);
    strand.reset();
  }

  // The engine's error, once it has ended by itself within `limit`; "running" else.
  std::string ended(std::chrono::milliseconds limit = 5000ms) {
    if (outcome.wait_for(limit) != std::future_status::ready) return "running";
    return outcome.get();
  }

  void send(Frame frame) {
    runtime.run(task([&]() -> asio::awaitable<void> { co_await peer_end->send(frame); }));
  }
  void send(Control control) { send(Frame{std::move(control)}); }

  // The next frame from the engine within `limit`; nothing when none came or the
  // connection ended.
  std::optional<Frame> next(std::chrono::milliseconds limit = 3000ms) {
    if (lookahead) return std::exchange(lookahead, std::nullopt);
    return runtime.run(task([&]() -> asio::awaitable<std::optional<Frame>> {
      try {
        co_return co_await runtime::with_timeout(limit, peer_end->recv());
      } catch (const tavorin::Error&) {
        co_return std::nullopt;
      }
    }));
  }

  std::optional<Control> next_control(std::chrono::milliseconds limit = 3000ms) {
    for (;;) {
      auto frame = next(limit);
      if (!frame) return std::nullopt;
      if (auto* control = std::get_if<Control>(&*frame)) return *control;
    }
  }

  // One whole flush as sent: its Ping and every record up to the next Ping.
  std::vector<Control> batch() {
    std::vector<Control> out;
    for (;;) {
      auto frame = next();
      if (!frame) return out;
      auto* control = std::get_if<Control>(&*frame);
      if (!control) continue;
      if (std::holds_alternative<Control::Ping>(*control) && !out.empty()) {
        lookahead = std::move(frame);
        return out;
      }
      if (out.empty() && !std::holds_alternative<Control::Ping>(*control)) continue;
      out.push_back(*control);
    }
  }

  // Frames until the acknowledgement of chat `id`, which is not included;
  // nothing more when the connection ended first.
  std::vector<std::string> until_ack(const std::string& id) {
    std::vector<std::string> out;
    const auto deadline = Clock::now() + 5s;
    for (;;) {
      auto frame = next(50ms);
      if (!frame) {
        // An engine that ended sends nothing more once its last frames are read.
        if (ended(0ms) != "running" && !(frame = next(50ms))) return out;
        if (!frame && Clock::now() > deadline) return out;
        if (!frame) continue;
      }
      const auto* control = std::get_if<Control>(&*frame);
      const auto* ack = control ? std::get_if<Control::ChatAck>(control) : nullptr;
      if (ack && ack->id == id) return out;
      out.push_back(describe(*frame));
    }
  }

  // A chat that only marks a place in the stream: its acknowledgement comes after
  // everything the engine sent for the records before it.
  std::string marker() {
    const std::string id = protocol::new_uuid();
    send(Control{Control::Chat{id, "marker", 1}});
    return id;
  }

  // What one record brought back: every frame the engine sent in answer (with
  // the first flush already behind) and the change notices it sent.
  struct Answer {
    std::vector<std::string> frames;
    int notices = 0;
  };
  Answer exchange(Frame record) {
    until_ack(marker());
    auto receiver = state->events.subscribe();
    send(std::move(record));
    Answer answer;
    answer.frames = until_ack(marker());
    while (receiver.try_recv().kind == runtime::BroadcastEvent::Kind::notice) ++answer.notices;
    if (ended(0ms) == "running") --answer.notices;  // the marker's own
    return answer;
  }

  std::shared_ptr<Message> stored_message(const std::string& id) {
    try {
      return std::make_shared<Message>(state->store.message(id));
    } catch (const tavorin::Error&) {
      return nullptr;
    }
  }

  // Replaces the registered session, as a newer connection of the peer would.
  void replace_session() {
    auto [close_tx, close_rx] = runtime::make_watch(false);
    auto [alive_tx, alive_rx] = runtime::make_watch(false);
    state->active.with_lock([&](auto& map) {
      map.at(kPeer).close.send(true);
      map.insert_or_assign(kPeer, state::Active{std::string(64, '2'), std::move(close_tx),
                                                std::move(alive_rx), true});
    });
    spare_close = std::move(close_rx);
    spare_alive = std::move(alive_tx);
  }

  std::optional<transport::Connection> agent_end;
  std::optional<transport::Connection> peer_end;
  std::optional<runtime::WatchReceiver<bool>> close_watch, spare_close;
  std::optional<runtime::WatchSender<bool>> alive, spare_alive;
  std::optional<Frame> lookahead;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal cancel;
  std::shared_future<std::string> outcome;

 private:
  void connect() {
    using asio::ip::tcp;
    using namespace asio::experimental::awaitable_operators;
    const auto agent_key = transport::keypair();
    const auto peer_key = transport::keypair();
    runtime.run(task([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      auto dial = [&]() -> asio::awaitable<std::optional<transport::Connection>> {
        tcp::socket s(ex);
        co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_return co_await transport::Connection::connect(std::move(s), peer_key.private_key, true,
                                                          false, {5s, 5s});
      };
      auto accept = [&]() -> asio::awaitable<std::optional<transport::Connection>> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        co_return co_await transport::Connection::connect(std::move(s), agent_key.private_key,
                                                          false, false, {5s, 5s});
      };
      auto [peer, agent] = co_await (dial() && accept());
      peer_end.emplace(std::move(*peer));
      agent_end.emplace(std::move(*agent));
    }));
  }
};

}  // namespace engine_test
