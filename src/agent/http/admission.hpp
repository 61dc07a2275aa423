#pragma once
// Who holds a place on an HTTP listener and who waits for one: the connection
// policy of `http::Server`, on the lines, shares and grace of
// `runtime::Places` (server.hpp lists the bounds it keeps for a client).
//
// The accept loop takes every connection off the kernel's queue at once,
// whatever the places: only a shortage of descriptors pauses it. A connection
// that cannot have a place at once waits in its address's line, watched until
// its first bytes arrive or its client goes, and the lines are served in turn
// on what changed (arrivals, a place given back or open to taking, a grace
// ending), never on a timer; one whose whole request head has not arrived
// within `head_time` of its start leaves its line closed, as it would leave
// its place. The loop carries out what `Places::serve` decides, under no
// lock: it hands the admitted to the server, has the server end the taken and
// closes the dropped.
//
// Connections report from their own strands what `Places` ranks them by: when
// the server waits on them, when a request starts, when they prove themselves
// and when they end.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/places.hpp"

namespace http {

struct ServerOptions;

// The server's side of the moves its `Admission` decides; called on the accept
// loop's strand, under no lock of the admission's.
class Holders {
 public:
  using Id = runtime::Places::Id;
  // Left its line for a place as `id`: serve socket `fd` (it owns it from now
  // on), whose first head is due by `head_due`; gives the place back when it
  // does not serve it.
  virtual void admitted(Id id, int fd, std::chrono::steady_clock::time_point head_due) = 0;
  // Its place went to a newcomer: end it without an answer.
  virtual void taken(Id id) = 0;

 protected:
  ~Holders() = default;
};

class Admission {
 public:
  using Id = runtime::Places::Id;
  using Clock = std::chrono::steady_clock;

  // `executor` is the accept loop's strand.
  Admission(boost::asio::any_io_executor executor, const ServerOptions& options);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The accept loop, on the strand, until `listener` closes or `stop`; then
  // it closes every connection still in a line.
  boost::asio::awaitable<void> run(boost::asio::ip::tcp::acceptor& listener, Holders& holders);
  // On the strand: the loop ends at its next step.
  void stop();

  // From a connection's strand. The server waits on connection `id` since
  // `since`; its grace ran from its admission.
  void waits(Id id, Clock::time_point since);
  void stops_waiting(Id id);
  // A request head has arrived: false when the place went meanwhile.
  bool starts_request(Id id);
  void prove(Id id);
  // Its place is free.
  void leave(Id id);

  // Connections waiting in lines.
  std::size_t waiting() const { return places_.waiting(); }

 private:
  struct InLine {
    boost::asio::posix::stream_descriptor socket;
    Clock::time_point head_due;
  };
  struct Intake {
    enum End { drained, more, short_of_descriptors, failing } end = drained;
    std::size_t arrived = 0;
  };

  Intake take_queue(int listener_fd);
  // Watches a connection in a line until its first bytes arrive or its client goes.
  void watch(InLine& in_line, Id id);
  void readable(Id id);
  // Whether a whole request head waits in the socket, unread.
  bool head_waits(int fd);
  // Closes the connections in lines whose head time ran out; gives when the
  // next one's does.
  std::optional<Clock::time_point> expire(Clock::time_point now);
  void carry_out(const runtime::Places::Moves& moves, Holders& holders);
  void close_lines();

  const std::chrono::milliseconds head_time_;
  const std::size_t header_limit_;
  const Clock::duration warning_interval_;
  const std::size_t descriptor_reserve_;
  const runtime::Places::Rules rules_;
  const bool loopback_is_one_address_;
  runtime::Places places_;
  boost::asio::steady_timer wake_;
  bool stopping_ = false;
  // The rest belongs to the loop alone.
  std::unordered_map<Id, InLine> lines_;
  std::vector<char> peek_;
  // The watches' handlers outlive nothing they look at.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::deque<Id> arrivals_;                // in order of arrival, some gone since
  std::string address_;                    // the listener's, for the WARNs
  Clock::time_point last_silent_start_{};  // the last silent arrival's handshake, as estimated
  bool waiting_episode_ = false;
  bool reserve_episode_ = false;
  bool failing_episode_ = false;
  bool short_of_descriptors_ = false;
};

}  // namespace http
