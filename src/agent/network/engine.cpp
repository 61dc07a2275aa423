// The engine's loop. Each pass waits for the first of four events (a finished
// task, a tick, an outbox wake, a received result) and handles every one that
// the pass delivered: a frame that arrived with a tick is handled, never lost.
// Which branch is polled first is drawn anew in each pass, so a busy connection
// cannot starve the timer, nor a busy timer the connection.
//
// The outbox ticket is renewed only when a flush starts, not with each pass: a
// wake that arrives while the engine is busy (handling a record, streaming a
// chunk, flushing) is kept as one pending wake and answered by a flush as soon
// as no received record waits, so a message stored then does not wait for the
// tick. Wakes before the renewal are covered by that flush's read of the store.
//
// Every flush re-sends each chat not yet acknowledged, so a wake answered while
// the last flush's chats are still on their way would send them all again, and
// in a burst the peer would store (and acknowledge) each chat once per message
// posted after it. A kept wake therefore waits until the peer has acknowledged
// the chats of the last flush, or until it has acknowledged none for
// `ack_wait`; a wake that finds no chat in flight is answered at once, and the
// tick is never put off.
#include "agent/network/engine.hpp"

#include <array>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>

#include "agent/files/primitives.hpp"
#include "agent/files/recover.hpp"
#include "agent/network/peer_engine.hpp"
#include "agent/network/verify.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/race.hpp"

namespace network {

namespace asio = boost::asio;

EngineSeams& engine_seams() {
  static EngineSeams seams;
  return seams;
}

namespace {

// Reads back on the pool while the engine goes on with the next chunk. A digest
// that cannot advance gives itself up, and the check reads the whole file.
asio::awaitable<void> advance_digest(std::shared_ptr<files::PrefixDigest> digest,
                                     std::uint64_t end) {
  try {
    co_await runtime::run_blocking(runtime::blocking_pool(), [&] { digest->advance(end); });
  } catch (const tavorin::Error&) {
    // The pool no longer runs: the agent is stopping.
  }
}

}  // namespace

PeerEngine::PeerEngine(std::shared_ptr<state::State> s, transport::Connection& c, std::string peer,
                       std::string session, asio::any_io_executor executor)
    : state(std::move(s)),
      connection(c),
      peer_id(std::move(peer)),
      token(std::move(session)),
      files(files::context_of(*state)),
      db(state->store),
      last_activity(Clock::now()),
      receiving(*state->receives, peer_id),
      positions(receiving.positions()),
      tasks(std::move(executor)) {}

void PeerEngine::forget_receive(const std::string& transfer_id) {
  positions.erase(transfer_id);  // frees the held bytes and closes the partial file
  digests.erase(transfer_id);
}

void PeerEngine::verify_once(const protocol::Transfer& transfer) {
  if (!verifying.insert(transfer.id).second) return;
  std::shared_ptr<files::PrefixDigest> digest;
  if (auto found = digests.find(transfer.id); found != digests.end()) {
    digest = std::move(found->second);
    digests.erase(found);
  }
  const Verifier& verify = engine_seams().verify;
  if (verify) {
    tasks.spawn(verify(state, peer_id, token, transfer));
  } else {
    tasks.spawn(verify_transfer(state, peer_id, token, transfer, std::move(digest)));
  }
}

void PeerEngine::hash_durable(const protocol::Transfer& transfer) {
  auto& digest = digests[transfer.id];
  if (!digest) digest = std::make_shared<files::PrefixDigest>(files::spool_path(files, transfer));
  tasks.spawn(advance_digest(digest, transfer.offset));
}

namespace {

struct TaskEnded {
  std::exception_ptr failure;  // null: success
};
struct Tick {};
struct Wake {};
using Event = std::variant<TaskEnded, Tick, Wake, Received>;

enum Branch : std::size_t { kTasks = 0, kTick = 1, kWake = 2, kReceive = 3, kBranches = 4 };

// A task's failure as the engine's error: ours as it is, anything else named.
[[noreturn]] void end_with(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const tavorin::Error&) {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      throw tavorin::Error("verification task was aborted");
    throw tavorin::Error(std::string("verification task failed: ") + e.what());
  } catch (const std::exception& e) {
    throw tavorin::Error(std::string("verification task failed: ") +
                         boost::core::demangle(typeid(e).name()) + ": " + e.what());
  } catch (...) {
    throw tavorin::Error("verification task failed: unknown exception");
  }
}

asio::awaitable<Received> receive(transport::Connection& connection) {
  Received out;
  try {
    out.frame = co_await connection.recv();
  } catch (const tavorin::Error& e) {
    out.error = e;
  }
  // A cancelled receive (system_error) propagates: it took nothing.
  co_return out;
}

class Loop {
 public:
  explicit Loop(PeerEngine& engine, asio::any_io_executor executor)
      : engine_(engine),
        timer_(executor),
        never_(executor),
        spacing_(executor),
        next_tick_(Clock::now()),
        ticket_(engine.state->outbox.listen()),
        random_(std::random_device{}()) {}

  asio::awaitable<void> run() {
    for (;;) {
      std::vector<Event> events = co_await wait();
      co_await handle(std::move(events));
    }
  }

 private:
  std::size_t first_branch() {
    const auto& draw = engine_seams().first_branch;
    if (draw) return draw() % kBranches;
    return std::uniform_int_distribution<std::size_t>(0, kBranches - 1)(random_);
  }

  // One pass's wait: every branch that is ready now, in the drawn rotation, or
  // else the race of all four and whatever values it delivered.
  asio::awaitable<std::vector<Event>> wait() {
    const bool with_tasks = !engine_.tasks.empty();
    const auto ticket = ticket_;
    const std::size_t first = first_branch();
    std::array<std::size_t, kBranches> order{};
    for (std::size_t i = 0; i < kBranches; ++i) order[i] = (first + i) % kBranches;

    std::vector<Event> events;
    for (std::size_t branch : order) {
      if (auto event = co_await poll(branch, with_tasks, ticket))
        events.push_back(std::move(*event));
    }
    if (!events.empty()) co_return events;

    auto result = co_await runtime::race(
        start(order[0], with_tasks, ticket), start(order[1], with_tasks, ticket),
        start(order[2], with_tasks, ticket), start(order[3], with_tasks, ticket));
    std::apply(
        [&](auto&... values) { ((values ? events.push_back(std::move(*values)) : void()), ...); },
        result.values);
    // A branch fails only by being cancelled (the timer, the outbox and the task
    // set with operation_aborted, the receive with the channel's own code): it
    // took nothing. Anything else is a fault of the engine and ends it.
    for (const auto& error : result.errors) {
      if (!error) continue;
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error&) {
      }
    }
    for (const Event& event : events)
      if (std::holds_alternative<Tick>(event)) next_tick_ += engine_.state->timing.tick;
    co_return events;
  }

  // A branch's event when it is ready without waiting.
  asio::awaitable<std::optional<Event>> poll(std::size_t branch, bool with_tasks,
                                             runtime::Notify::Ticket ticket) {
    switch (branch) {
      case kTasks:
        if (with_tasks)
          if (auto ended = engine_.tasks.try_next()) co_return Event{TaskEnded{*ended}};
        break;
      case kTick:
        if (Clock::now() >= next_tick_) {
          next_tick_ += engine_.state->timing.tick;  // missed ticks follow back to back
          co_return Event{Tick{}};
        }
        break;
      case kWake:
        // A kept wake lets the peer's queued records go first: the flush that
        // answers it then leaves out what their acknowledgements settled. A
        // peer that never stops sending delays it to the tick, never beyond.
        if (engine_.state->outbox.listen().generation != ticket.generation &&
            !engine_.connection.result_waiting() && !awaiting_acks())
          co_return Event{Wake{}};
        break;
      default:
        if (engine_.connection.result_waiting()) {
          Received received = co_await receive(engine_.connection);
          co_return Event{std::move(received)};
        }
        break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<Event> start(std::size_t branch, bool with_tasks,
                               runtime::Notify::Ticket ticket) {
    switch (branch) {
      case kTasks:
        if (!with_tasks) {
          never_.expires_at(Clock::time_point::max());
          co_await never_.async_wait(asio::use_awaitable);
          break;
        }
        {
          std::exception_ptr failure = co_await engine_.tasks.next();
          co_return Event{TaskEnded{failure}};
        }
      case kTick:
        timer_.expires_at(next_tick_);
        co_await timer_.async_wait(asio::use_awaitable);
        co_return Event{Tick{}};
      case kWake:
        co_await engine_.state->outbox.wait(ticket);
        // An acknowledgement ends this wait through the receive branch; the
        // next pass looks again.
        if (awaiting_acks()) {
          spacing_.expires_at(acked_at_ + engine_.state->timing.ack_wait);
          co_await spacing_.async_wait(asio::use_awaitable);
        }
        co_return Event{Wake{}};
      default: {
        Received received = co_await receive(engine_.connection);
        co_return Event{std::move(received)};
      }
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  asio::awaitable<void> handle(std::vector<Event> events) {
    bool flushed = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      Event& event = events[i];
      if (auto* ended = std::get_if<TaskEnded>(&event)) {
        if (ended->failure) end_with(ended->failure);
      } else if (auto* received = std::get_if<Received>(&event)) {
        engine_.last_activity = Clock::now();
        co_await take(std::move(*received));
      } else if (!flushed) {
        // A tick and a wake in the same pass call for the same flush.
        flushed = true;
        co_await heartbeat(events, i);
        ticket_ = engine_.state->outbox.listen();
        const std::vector<protocol::Control> batch = co_await engine_.build_batch();
        co_await engine_.send_batch(batch);
        // The batch holds every chat still unacknowledged, older ones included.
        unacked_.clear();
        for (const auto& record : batch)
          if (const auto* chat = std::get_if<Control::Chat>(&record)) unacked_.insert(chat->id);
        acked_at_ = Clock::now();
      }
    }
  }

  // A received result: handled under the gate, then followed up without it.
  asio::awaitable<void> take(Received received) {
    if (received.frame)
      if (const auto* control = std::get_if<Control>(&*received.frame))
        if (const auto* ack = std::get_if<Control::ChatAck>(control))
          if (unacked_.erase(ack->id) != 0) acked_at_ = Clock::now();
    FollowUp follow = co_await engine_.handle(std::move(received));
    co_await engine_.follow_up(std::move(follow));
  }

  // The silence check before a flush. A record the peer sent while the engine
  // was busy (waiting for the gate, streaming a chunk) is activity too: it is
  // counted, and handled, before the peer is declared gone.
  asio::awaitable<void> heartbeat(const std::vector<Event>& events, std::size_t at) {
    if (Clock::now() - engine_.last_activity < engine_.state->timing.silence) co_return;
    for (std::size_t j = at + 1; j < events.size(); ++j) {
      if (std::holds_alternative<Received>(events[j])) {
        engine_.last_activity = Clock::now();
        co_return;
      }
    }
    if (engine_.connection.result_waiting()) {
      engine_.last_activity = Clock::now();
      Received received = co_await receive(engine_.connection);
      co_await take(std::move(received));
      co_return;
    }
    throw tavorin::Error("peer heartbeat timed out");
  }

  // Whether a kept wake still waits for the peer to acknowledge the last
  // flush's chats: some are unacknowledged, and the last came recently.
  bool awaiting_acks() const {
    return !unacked_.empty() && Clock::now() < acked_at_ + engine_.state->timing.ack_wait;
  }

  PeerEngine& engine_;
  asio::steady_timer timer_;
  asio::steady_timer never_;    // the task branch of a pass without tasks
  asio::steady_timer spacing_;  // a kept wake's wait for acknowledgements
  Clock::time_point next_tick_;
  runtime::Notify::Ticket ticket_;  // the wakes the last flush has seen
  std::set<std::string> unacked_;   // chats of the last flush not yet acknowledged
  Clock::time_point acked_at_;      // the last flush, or the last acknowledgement since
  std::mt19937_64 random_;
};

}  // namespace

asio::awaitable<void> ready(std::shared_ptr<state::State> state, transport::Connection& connection,
                            std::string peer_id, std::string token) {
  auto executor = co_await asio::this_coro::executor;
  PeerEngine engine(std::move(state), connection, std::move(peer_id), std::move(token), executor);
  Loop loop(engine, executor);
  co_await loop.run();
}

}  // namespace network
