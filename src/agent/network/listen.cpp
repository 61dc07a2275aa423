#include "agent/network/listen.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/log/logging.hpp"
#include "agent/network/local.hpp"
#include "agent/network/session.hpp"
#include "agent/network/stopping.hpp"
#include "agent/state/state.hpp"
#include "runtime/race.hpp"
#include "runtime/timeout.hpp"

namespace network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);
// Accepts in a row before the lines are served: a deep queue is drained in runs,
// so the descriptors it takes are given up between them.
constexpr std::size_t kAcceptRun = 64;
constexpr char kTarget[] = "tavorin_agent::network";

enum class Failure { retry, pause, end };

Failure classify(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return Failure::retry;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
      return Failure::end;
    default:
      // Out of descriptors or memory, or something unforeseen: the listener
      // itself is fine, so wait for resources rather than shut peers out.
      return Failure::pause;
  }
}

int accept_cloexec(int listener, sockaddr* from, socklen_t* length) {
  return ::accept4(listener, from, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

std::optional<asio::ip::address> source_of(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    return asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
  }
  if (from.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

void log_session_end(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    logging::debug(kTarget, "incoming connection ended", {{"error", error}});
  }
}

// One run of shortage failures logs once.
class PauseLog {
 public:
  void failed(const tavorin::Error& error) {
    if (paused_) return;
    paused_ = true;
    logging::warn(kTarget, "LAN listener paused", {{"error", error}});
  }
  void accepted() { paused_ = false; }

 private:
  bool paused_ = false;
};

// Places taken for newcomers, and connections a line's bound gave up: summed
// into one WARN per `Timing::handshake_log`, so a flood of connections costs a
// line a minute.
void at_limit(const state::State& state, std::size_t reclaimed, std::size_t refused) {
  if (reclaimed == 0 && refused == 0) return;
  logging::summed(logging::Level::warn, kTarget, "peer handshakes at their limit", {},
                  {{"reclaimed", reclaimed}, {"refused", refused}}, state.timing.handshake_log);
}

// Addresses served after the rest for the places they wasted: summed alike,
// with how many the last serve held back.
void held_back(const state::State& state, std::size_t addresses) {
  if (addresses == 0) return;
  logging::summed(logging::Level::warn, kTarget, "peer addresses held back; they wasted places", {},
                  {{"times", 1}}, state.timing.handshake_log, {{"addresses", addresses}});
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length = kPause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The sockets of the connections in their addresses' lines, until a serve
// admits or drops them. Each is watched until its first bytes arrive or its
// client goes, and the places are told: they never look at a socket
// themselves. Only the listener's strand touches it.
class Lines {
 public:
  Lines(state::Handshakes& handshakes, asio::any_io_executor strand)
      : handshakes_(handshakes), strand_(std::move(strand)) {}
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  ~Lines() {
    alive_.reset();
    for (auto& [id, socket] : sockets_) handshakes_.leave(id);
  }

  void arrive(const std::string& address, tcp::socket socket) {
    const state::Handshakes::Id id = handshakes_.arrive(address);
    sockets_.emplace(id, std::move(socket));
    // Its first message is often there already: said before any serve bounds the lines.
    readable(id);
  }
  std::optional<tcp::socket> take(state::Handshakes::Id id) {
    const auto it = sockets_.find(id);
    if (it == sockets_.end()) return std::nullopt;
    boost::system::error_code ignored;
    it->second.cancel(ignored);  // its watch ends here
    std::optional<tcp::socket> socket(std::move(it->second));
    sockets_.erase(it);
    return socket;
  }

 private:
  void watch(tcp::socket& socket, state::Handshakes::Id id) {
    socket.async_wait(tcp::socket::wait_read,
                      asio::bind_executor(strand_, [this, alive = std::weak_ptr<bool>(alive_),
                                                    id](boost::system::error_code ec) {
                        if (alive.expired() || ec == asio::error::operation_aborted) return;
                        readable(id);
                      }));
  }
  void readable(state::Handshakes::Id id) {
    const auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    // The Noise handshake needs both directions from its first message on.
    switch (runtime::first_sign(it->second.native_handle(), true)) {
      case runtime::Sign::nothing:
        watch(it->second, id);
        return;
      case runtime::Sign::spoke:
        handshakes_.spoke(id);
        return;
      case runtime::Sign::gone:
        handshakes_.leave(id);
        sockets_.erase(it);  // closed without a byte
        return;
    }
  }

  state::Handshakes& handshakes_;
  asio::any_io_executor strand_;
  std::unordered_map<state::Handshakes::Id, tcp::socket> sockets_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Every pending connection off the queue at once, into its address's line;
// only a shortage of descriptors pauses it.
asio::awaitable<tavorin::Error> accept_all(tcp::acceptor& listener, Lines& lines,
                                           const AcceptCall& accept) {
  const asio::any_io_executor ex = listener.get_executor();
  boost::system::error_code ignored;
  const tcp protocol = listener.local_endpoint(ignored).protocol();
  PauseLog pauses;
  for (;;) {
    auto [ec] =
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_stopped();
    if (ec) co_return tavorin::Error::io(std::error_code(ec.value(), std::generic_category()));

    // Everything pending, then back to waiting; the lines are served between
    // runs of accepts.
    for (std::size_t accepted = 0;; ++accepted) {
      if (accepted > 0 && accepted % kAcceptRun == 0) co_await asio::post(ex, asio::use_awaitable);
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = accept(listener.native_handle(), reinterpret_cast<sockaddr*>(&from), &length);
      if (fd < 0) {
        const int error = errno;
        const Failure failure = classify(error);
        if (failure == Failure::end) co_return tavorin::Error::io(error);
        if (failure == Failure::retry) {
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          continue;
        }
        pauses.failed(tavorin::Error::io(error));
        co_await pause();
        continue;
      }

      const auto source = source_of(from);
      if (!source || !is_local(*source)) {
        ::close(fd);
        continue;
      }
      tcp::socket socket(ex);
      boost::system::error_code assign_error;
      socket.assign(protocol, fd, assign_error);
      if (assign_error) {
        ::close(fd);
        pauses.failed(
            tavorin::Error::io(std::error_code(assign_error.value(), std::generic_category())));
        co_await pause();
        continue;
      }
      pauses.accepted();
      lines.arrive(source->to_string(), std::move(socket));
    }
  }
}

// Admits from the lines in turn whenever a place may have come free, starts the
// sessions of the admitted and closes the connections the lines gave up. Never
// ends by itself.
asio::awaitable<void> serve_lines(Lines& lines, std::shared_ptr<state::State> state) {
  state::Handshakes& handshakes = state->handshakes;
  for (;;) {
    const runtime::Notify::Ticket ticket = handshakes.listen();
    auto served = handshakes.serve();
    at_limit(*state, served.taken, served.refused);
    held_back(*state, served.held_back);
    for (const auto id : served.dropped) {
      // Closed without a byte.
      if (auto socket = lines.take(id)) socket->close();
    }
    for (auto& [id, place] : served.admitted) {
      auto socket = lines.take(id);
      if (!socket) continue;
      // Gone before its session began (a client that gave up waiting, a
      // churner's first message and close): the place goes back at once, and
      // nothing of it was wasted on the address.
      if (runtime::first_sign(socket->native_handle(), true) == runtime::Sign::gone) {
        place->give_back();
        continue;
      }
      const auto ex = socket->get_executor();
      HandshakePermit admitted{std::nullopt, std::move(place)};
      // After a stop the group refuses the session; the socket and the place
      // go with the unstarted task.
      state->tasks.spawn(ex,
                         session(std::move(*socket), state, std::move(admitted), false, false,
                                 std::nullopt, std::nullopt),
                         log_session_end);
    }
    if (served.look_again) {
      const auto left = *served.look_again - state::Handshakes::Clock::now();
      co_await runtime::with_timeout(std::max<std::chrono::steady_clock::duration>(left, {}),
                                     handshakes.changed(ticket));
    } else {
      co_await handshakes.changed(ticket);
    }
  }
}

}  // namespace

asio::awaitable<tavorin::Error> listen(tcp::acceptor listener, std::shared_ptr<state::State> state,
                                       AcceptCall accept) {
  if (!accept) accept = accept_cloexec;
  Lines lines(state->handshakes, co_await asio::this_coro::executor);
  auto run = co_await runtime::race(accept_all(listener, lines, accept), serve_lines(lines, state));
  if (auto& ended = std::get<0>(run.values)) co_return std::move(*ended);
  // What ended first: the other only ended because it was cancelled then.
  std::rethrow_exception(run.errors[run.first]);
}

void start_listener(const asio::any_io_executor& ex, tcp::acceptor listener,
                    std::shared_ptr<state::State> state) {
  auto task = [](tcp::acceptor listener,
                 std::shared_ptr<state::State> state) -> asio::awaitable<void> {
    const tavorin::Error error = co_await listen(std::move(listener), state);
    logging::error("tavorin_agent", "LAN listener failed", {{"error", error}});
  };
  state->tasks.spawn(ex, task(std::move(listener), state));
}

}  // namespace network
