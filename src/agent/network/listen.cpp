#include "agent/network/listen.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/log/logging.hpp"
#include "agent/network/local.hpp"
#include "agent/network/session.hpp"
#include "agent/network/stopping.hpp"
#include "agent/state/state.hpp"

namespace network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);
// After a connection took another's place, or was refused one, the next accept
// waits this long: a flood that reopens what is dropped then costs at most a
// thousand accepts a second instead of as fast as the loop runs. What keeps a
// newcomer's place while its handshake goes on is the grace of each place.
constexpr auto kReclaimPace = std::chrono::milliseconds(1);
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

// Connections that gave their place, or found none, at the handshake caps:
// summed into one WARN per `Timing::handshake_log`, so a flood of connections
// costs a line a minute.
void at_limit(const state::State& state, bool reclaimed) {
  logging::summed(logging::Level::warn, kTarget, "peer handshakes at their limit", {},
                  {{"reclaimed", reclaimed ? 1u : 0u}, {"refused", reclaimed ? 0u : 1u}},
                  state.timing.handshake_log);
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration length = kPause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts the session of a connection that has a place, or closes one refused.
asio::awaitable<void> start_or_close(tcp::socket socket, state::Handshakes::Admission admission,
                                     const std::shared_ptr<state::State>& state) {
  const bool reclaimed = admission.reclaimed;
  if (reclaimed || !admission.place) at_limit(*state, reclaimed);
  if (!admission.place) {
    // Closed without a byte. A refused flood is paced like a reclaiming one.
    boost::system::error_code ignored;
    socket.close(ignored);
    co_await pause(kReclaimPace);
    co_return;
  }
  HandshakePermit admitted{std::nullopt, std::move(admission.place)};
  // After a stop the group refuses the session; the socket and the permit go
  // with the unstarted task.
  const auto ex = socket.get_executor();
  state->tasks.spawn(ex,
                     session(std::move(socket), state, std::move(admitted), false, false,
                             std::nullopt, std::nullopt),
                     log_session_end);
  if (reclaimed) co_await pause(kReclaimPace);
}

// Connections that wait for a place of their own address's share while the
// listener has room for others. Each address waits in a line of its own, in
// the order its connections came, so that many connections from one address
// delay that address alone instead of everyone behind them in the backlog.
// Past kPerAddress in a line, or kInAll in all, a newcomer is refused, and so
// is one still in a line once every place is taken: it never takes a place
// before a newcomer from elsewhere that waits for one.
class AddressLines : public std::enable_shared_from_this<AddressLines> {
 public:
  static constexpr std::size_t kPerAddress = 4;
  static constexpr std::size_t kInAll = 16;

  explicit AddressLines(std::shared_ptr<state::State> state) : state_(std::move(state)) {}

  // Whether connections from `address` wait in a line: a newcomer from there
  // goes behind them.
  bool has_line(const std::string& address) {
    std::lock_guard lock(mutex_);
    return lines_.contains(address);
  }

  // Puts `socket` in its address's line; false (and `socket` untouched) when
  // there is no room.
  bool join(const std::string& address, tcp::socket& socket) {
    const auto ex = socket.get_executor();
    {
      std::lock_guard lock(mutex_);
      auto found = lines_.find(address);
      if (waiting_ >= kInAll || (found != lines_.end() && found->second.size() >= kPerAddress))
        return false;
      ++waiting_;
      if (found != lines_.end()) {
        found->second.push_back(std::move(socket));
        return true;
      }
      lines_[address].push_back(std::move(socket));
    }
    if (state_->tasks.spawn(ex, serve(shared_from_this(), address))) return true;
    // Stopping: the line goes with what it holds.
    std::lock_guard lock(mutex_);
    waiting_ -= lines_[address].size();
    lines_.erase(address);
    return false;
  }

 private:
  // Admits the line's connections one after another; the line goes once empty.
  static asio::awaitable<void> serve(std::shared_ptr<AddressLines> self, std::string address) {
    for (;;) {
      std::optional<tcp::socket> next;
      {
        std::lock_guard lock(self->mutex_);
        auto& line = self->lines_.at(address);
        if (line.empty()) {
          self->lines_.erase(address);
          co_return;
        }
        next.emplace(std::move(line.front()));
        line.pop_front();
        --self->waiting_;
      }
      auto admission = co_await self->admit(address);
      co_await start_or_close(std::move(*next), std::move(admission), self->state_);
    }
  }

  // A place of the address's own share once one passes its grace, while the
  // listener has room for others; refused once every place is taken, for then
  // the newcomers in the backlog, the listener's own line, come first.
  asio::awaitable<state::Handshakes::Admission> admit(const std::string& address) {
    auto& handshakes = state_->handshakes;
    for (;;) {
      if (handshakes.available() == 0) co_return state::Handshakes::Admission{};
      auto admission = handshakes.admit(address);
      if (admission.place || !admission.retry_at) co_return admission;
      const auto left = *admission.retry_at - state::Handshakes::Clock::now();
      co_await pause(std::max<std::chrono::steady_clock::duration>(left, kReclaimPace));
    }
  }

  std::shared_ptr<state::State> state_;
  std::mutex mutex_;
  std::map<std::string, std::deque<tcp::socket>> lines_;
  std::size_t waiting_ = 0;
};

}  // namespace

asio::awaitable<tavorin::Error> listen(tcp::acceptor listener, std::shared_ptr<state::State> state,
                                       AcceptCall accept) {
  if (!accept) accept = accept_cloexec;
  const asio::any_io_executor ex = listener.get_executor();
  boost::system::error_code ignored;
  const tcp protocol = listener.local_endpoint(ignored).protocol();
  PauseLog pauses;
  const auto lines = std::make_shared<AddressLines>(state);
  for (;;) {
    auto [ec] =
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw_stopped();
    if (ec) co_return tavorin::Error::io(std::error_code(ec.value(), std::generic_category()));

    // Everything pending, then back to waiting.
    for (;;) {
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
      const std::string address = source->to_string();
      // Its own address's places are all taken and within their grace, or
      // others from there already wait: it waits in that address's line while
      // the listener goes on with others.
      const bool behind = lines->has_line(address);
      state::Handshakes::Admission admission;
      if (!behind) admission = state->handshakes.admit(address);
      if (behind || (!admission.place && admission.retry_at && state->handshakes.available() > 0)) {
        if (!lines->join(address, socket)) {
          at_limit(*state, false);
          socket.close(assign_error);
          co_await pause(kReclaimPace);
        }
        continue;
      }
      // Every place is taken and within its grace: this holds the connection
      // until one can be given (state/handshakes.hpp); the rest wait in the
      // backlog meanwhile, in the order they came.
      if (!admission.place && admission.retry_at)
        admission = co_await state->handshakes.enter(address);
      co_await start_or_close(std::move(socket), std::move(admission), state);
    }
  }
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
