#pragma once
// The graceful stop: on SIGINT, SIGTERM or an update hand-off the phone session
// is ended, DNS-SD is withdrawn and the HTTP server drains. After a hand-off the
// drain is bounded.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"

namespace state {
class State;
}
namespace discovery {
class Responder;
}
namespace http {
class Server;
}

namespace agent {

class StopWatchdog;
enum class StopStep;

// The SIGINT and SIGTERM listeners, through the stop's watchdog. Until they are
// installed both signals keep their default action and end the process at once.
class ShutdownSignal {
 public:
  // Installs both listeners; a failure is kept and reported by wait().
  ShutdownSignal(const boost::asio::any_io_executor& ex, StopWatchdog& watchdog);
  // Listeners whose installation failed with `failure`; lets tests take that path.
  ShutdownSignal(const boost::asio::any_io_executor& ex, std::exception_ptr failure);
  ~ShutdownSignal();
  ShutdownSignal(ShutdownSignal&&) noexcept;

  // Completes on SIGINT or SIGTERM; throws the system error when a listener
  // could not be installed.
  boost::asio::awaitable<void> wait();
  // Tells the watchdog, when there is one, which step the stop has reached.
  void reached(StopStep step, std::size_t count = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits for a signal or the update token (neither preferred), then asks long
// work on the blocking pool to end early (runtime::BlockingPool::request_stop),
// then ends the phone session, then, when `mdns` runs, asks it to shut down and
// waits at most `State.timing.mdns_shutdown` (3 s) for its reply: a refused
// request is passed over silently, a missing reply is logged as WARN "mDNS
// shutdown did not complete within three seconds". The handle is dropped before
// it returns; then the HTTP server starts its drain. A signal listener that cannot be installed is logged
// and counts as a stop request.
boost::asio::awaitable<void> shutdown_watcher(std::shared_ptr<state::State> state,
                                              ShutdownSignal signal,
                                              runtime::CancellationToken update_token,
                                              std::shared_ptr<discovery::Responder> mdns = nullptr);

// Drains `server`; once `limit` has passed, closes every connection still open
// (a paused download, unread pipelined answers) and logs INFO "HTTP drain
// deadline passed; connections closed" (target tavorin_agent, field
// `connections`: how many). Completes when every connection has ended.
boost::asio::awaitable<void> drain_within(http::Server& server, std::chrono::milliseconds limit);

// Completes `after` the update token has been cancelled; never without it.
boost::asio::awaitable<void> drain_deadline(runtime::CancellationToken update_token,
                                            std::chrono::milliseconds after);

// Runs `serving` (with its drain) against drain_deadline(update_token, after):
// true when the deadline won, false when serving ended; a failure of serving is
// thrown as soon as it happens.
boost::asio::awaitable<bool> serve_until_deadline(boost::asio::awaitable<void> serving,
                                                  runtime::CancellationToken update_token,
                                                  std::chrono::milliseconds after);

}  // namespace agent
