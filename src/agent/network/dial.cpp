/*
 * Opens outgoing peer connections and keeps trusted devices reconnected. dial holds the device's
 * dialing entry for the whole attempt. dial_observed takes a dial slot and the last observed
 * addresses, and connect_any tries them in order with a timeout each. The socket then goes to
 * session as the dialling side. start_reconnect spawns a loop that periodically dials every
 * trusted device that is eligible.
 */
#include "agent/network/dial.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/log/logging.hpp"
#include "agent/network/address.hpp"
#include "agent/network/local.hpp"
#include "agent/network/session.hpp"
#include "agent/network/stopping.hpp"
#include "agent/state/state.hpp"
#include "protocol/error.hpp"
#include "runtime/timeout.hpp"
#include "store/async.hpp"

namespace network {

namespace asio = boost::asio;
using asio::ip::tcp;
using tavorin::Error;

namespace {

// The device's entry in `State::dialing`, made on construction and removed by
// its maker alone.
class DialGuard {
 public:
  // emplace reports false when the id is already there. A second dial to the same device throws
  // before its guard exists, so its destructor never erases the first dialer's entry.
  DialGuard(state::State& state, const std::string& id) : state_(state), id_(id) {
    const bool made =
        state_.dialing.with_lock([&](auto& map) { return map.emplace(id_, true).second; });
    if (!made) throw Error("connection attempt already in progress");
  }
  ~DialGuard() {
    state_.dialing.with_lock([&](auto& map) { map.erase(id_); });
  }
  DialGuard(const DialGuard&) = delete;
  DialGuard& operator=(const DialGuard&) = delete;

 private:
  state::State& state_;
  std::string id_;
};

Error os_error(const boost::system::error_code& ec) {
  return Error::io(std::error_code(ec.value(), std::generic_category()));
}

// A socket that no child process inherits, opened close-on-exec atomically.
tcp::socket open_socket(const asio::any_io_executor& ex, const asio::ip::address& ip) {
  // SOCK_CLOEXEC on the call itself leaves no moment in which a fork and exec could inherit the
  // descriptor; non-blocking suits the asynchronous connect.
  const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6,
                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) throw Error::io(errno);
  tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(ip.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    throw os_error(ec);
  }
  return socket;
}

// The first address of `seen` that accepts the connection, in order.
asio::awaitable<tcp::socket> connect_any(const state::Observation& seen,
                                         state::Timing::duration limit) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const std::string& text : seen.addresses) {
    // Parsing and the locality check sit outside the try, so an unparsable or non-local address
    // throws out of the loop at once instead of being skipped.
    const asio::ip::address ip = parse_ip(text);
    if (!is_local(ip)) throw Error("only local network addresses are allowed");
    std::exception_ptr failure;
    try {
      tcp::socket socket = open_socket(ex, ip);
      const bool connected = co_await runtime::with_timeout(
          limit, socket.async_connect(tcp::endpoint(ip, seen.port), asio::use_awaitable));
      // with_timeout yields false when limit ran out first; that address counts as timed out and
      // the next one is tried.
      if (connected) co_return socket;
      last = Error("connection timed out");
    } catch (const boost::system::system_error& e) {
      failure = std::current_exception();
      last = os_error(e.code());
    } catch (const Error& e) {
      last = e;
    }
    // A stop cancels the connect; that is no failure of the address.
    if (failure && co_await stopping()) std::rethrow_exception(failure);
  }
  // With no addresses the loop never runs. Otherwise the error of the last address tried is
  // thrown: a timeout on the first and a refusal on the second reports the refusal.
  if (!last) throw Error("device has no addresses");
  throw *last;
}

asio::awaitable<void> dial_observed(std::shared_ptr<state::State> state, std::string id,
                                    bool pairing, std::optional<std::string> attempt) {
  // A budget of its own: strangers' inbound connections never refuse our dials.
  auto permit = state->dial_slots.try_acquire();
  if (!permit) throw Error("too many connection handshakes");
  // The observation is copied out under the read lock, so the connect attempts run without holding
  // it.
  const auto seen = state->observations.with_read([&](const auto& map) {
    auto it = map.find(id);
    return it == map.end() ? std::nullopt : std::optional<state::Observation>(it->second);
  });
  if (!seen) throw Error("device address is unavailable");
  tcp::socket socket = co_await connect_any(*seen, state->timing.connect);
  std::optional<std::string> expected = id;
  // Named: g++ 12 destroys an aggregate temporary inside a co_await twice.
  HandshakePermit admitted{std::move(permit), nullptr};
  co_await session(std::move(socket), state, std::move(admitted), true, pairing,
                   std::move(expected), std::move(attempt));
}

void log_reconnect_end(std::exception_ptr e) {
  try {
    // Rethrowing is how the stored exception is read back, so its message can be logged at debug
    // level.
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    logging::debug("tavorin_agent::network", "reconnect ended", {{"error", error}});
  }
}

// One tick: each check takes and releases its own lock.
asio::awaitable<void> reconnect_tick(asio::any_io_executor ex,
                                     std::shared_ptr<state::State> state) {
  std::vector<protocol::Trust> trusts;
  try {
    trusts = co_await store::AsyncStore(state->store).trusts();
  } catch (const boost::system::system_error& e) {
    // A cancelled read propagates and ends the loop; any other failure skips only this tick.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return;
  } catch (const std::exception&) {
    co_return;  // the next tick tries again
  }
  for (const auto& trust : trusts) {
    const std::string& id = trust.device.id;
    auto holds = [&](const auto& map) { return map.contains(id); };
    // Each check reads one map under its own lock, so another dial may start between the checks
    // and the spawn; DialGuard then refuses the duplicate.
    if (state->revoked.with_read(holds)) continue;
    if (trust.revoked) continue;
    if (state->active.with_read(holds)) continue;
    if (state->dialing.with_read(holds)) continue;
    if (!state->observations.with_read(holds)) continue;
    // Spawned, not awaited, so one slow connect does not hold up the rest of the tick; its failure
    // goes to log_reconnect_end.
    state->tasks.spawn(ex, dial(state, id, false, std::nullopt), log_reconnect_end);
  }
}

asio::awaitable<void> reconnect_loop(asio::any_io_executor ex,
                                     std::shared_ptr<state::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The first tick runs at once. The wait comes after each tick, so the interval does not count
    // the tick's own time.
    co_await reconnect_tick(ex, state);
    timer.expires_after(state->timing.reconnect);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> dial(std::shared_ptr<state::State> state, std::string id, bool pairing,
                           std::optional<std::string> attempt) {
  // Held through the whole session: the device is not dialled twice meanwhile.
  DialGuard guard(*state, id);
  co_await dial_observed(state, std::move(id), pairing, std::move(attempt));
}

void start_reconnect(const asio::any_io_executor& ex, std::shared_ptr<state::State> state) {
  state->tasks.spawn(ex, reconnect_loop(ex, state));
}

}  // namespace network
