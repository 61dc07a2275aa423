#include "agent/http/admission.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "protocol/error.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// While accepting is paused for want of descriptors, how often it looks again:
// descriptors come back with no event of the listener's own.
constexpr auto kShortageLook = std::chrono::milliseconds(1);
// Connections taken off the queue before the lines are served and bounded.
constexpr int kBatch = 256;
// Accepting that fails (no descriptor or memory left), or a listener that
// fails to wait, is tried again after this.
constexpr auto kFailurePause = std::chrono::milliseconds(100);

// How long an accepted connection has been silent since the kernel completed its
// handshake (Linux keeps the time of the last data received, which starts at the
// handshake). Empty when something has arrived or the kernel cannot tell.
std::optional<Clock::duration> silent_since_start(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued > 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The descriptor an accept would take next (the lowest free one), or -1 when none is free.
int lowest_free_descriptor(int any_open) {
  const int fd = ::fcntl(any_open, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// The soft descriptor limit; empty when there is none.
std::optional<rlim_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  return limit.rlim_cur;
}

// Whether the lowest free descriptor `fd` leaves fewer than `reserve` below the
// soft limit: every lower one is in use, so only those above it remain.
bool within_reserve(int fd, std::size_t reserve) {
  const auto limit = descriptor_limit();
  return limit && (fd < 0 || static_cast<rlim_t>(fd) + reserve >= *limit);
}

std::string endpoint_text(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint = listener.local_endpoint(ec);
  if (ec) return "unknown";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The client address of an accepted connection, as its line knows it. Where
// every loopback address is one client, any of them is 127.0.0.1.
std::string address_text(const sockaddr_storage& from, socklen_t len, bool loopback_is_one) {
  tcp::endpoint endpoint;
  if (len > endpoint.capacity()) return "unknown";
  std::memcpy(endpoint.data(), &from, len);
  endpoint.resize(len);
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (loopback_is_one && address.is_loopback()) return "127.0.0.1";
  return address.to_string();
}

// The lines hold descriptors too: together at most a quarter of those the
// soft limit leaves above the reserve, so that they alone never bring the
// listener to its reserve.
runtime::Places::Rules rules_of(const ServerOptions& options) {
  runtime::Places::Rules rules;
  rules.capacity = std::max<std::size_t>(1, options.max_connections);
  rules.per_address = options.max_per_address;
  rules.grace = options.newcomer_grace;
  rules.lines_total = std::max<std::size_t>(1, options.lines_total);
  if (const auto limit = descriptor_limit()) {
    const std::size_t above = *limit > options.descriptor_reserve
                                  ? static_cast<std::size_t>(*limit) - options.descriptor_reserve
                                  : 0;
    rules.lines_total = std::clamp<std::size_t>(above / 4, 1, rules.lines_total);
  }
  rules.line_per_address = std::clamp<std::size_t>(options.line_per_address, 1, rules.lines_total);
  // One address has no turns to order: what it wastes costs it nothing.
  if (options.loopback_is_one_address) rules.penalty = {};
  return rules;
}

// A kind of event that a client can bring about again and again: one line at
// once, then at most one per interval with the counts since.
void summed(Clock::duration interval, std::string_view message, logging::Fields key,
            logging::Counts counts, logging::Fields latest = {}) {
  logging::summed(logging::Level::warn, "tavorin_agent::http", message, key, counts, interval,
                  latest);
}

}  // namespace

Admission::Admission(asio::any_io_executor executor, const ServerOptions& options)
    : head_time_(options.head_time),
      header_limit_(options.header_limit),
      warning_interval_(options.warning_interval),
      descriptor_reserve_(options.descriptor_reserve),
      rules_(rules_of(options)),
      loopback_is_one_address_(options.loopback_is_one_address),
      places_(rules_),
      wake_(std::move(executor)) {}

Admission::~Admission() {
  close_lines();
}

void Admission::stop() {
  stopping_ = true;
  wake_.cancel();
}

void Admission::waits(Id id, Clock::time_point since) {
  places_.waits(id, since);
}

void Admission::stops_waiting(Id id) {
  places_.stops_waiting(id);
}

bool Admission::starts_request(Id id) {
  return places_.stops_waiting(id);
}

void Admission::prove(Id id) {
  places_.prove(id);
}

void Admission::leave(Id id) {
  places_.leave(id);
}

Admission::Intake Admission::take_queue(int listener_fd) {
  Intake intake;
  for (int taken = 0; taken < kBatch; ++taken) {
    if (short_of_descriptors_) {
      if (within_reserve(lowest_free_descriptor(listener_fd), descriptor_reserve_)) {
        intake.end = Intake::short_of_descriptors;
        return intake;
      }
      short_of_descriptors_ = false;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // accept4 gives the socket close-on-exec atomically, unlike Asio's accept.
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&from), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        failing_episode_ = false;
        intake.end = Intake::drained;
        return intake;
      }
      // Out of descriptors or memory: the clients wait in the backlog until a
      // place is given back or a moment has passed.
      if (!failing_episode_) {
        failing_episode_ = true;
        logging::warn("tavorin_agent::http", "HTTP accept failed; retrying",
                      {{"address", address_}, {"error", tavorin::Error::io(error)}});
      }
      intake.end = Intake::failing;
      return intake;
    }
    short_of_descriptors_ = within_reserve(fd, descriptor_reserve_);
    // The head's time runs from the handshake: a client that sat silent in the
    // backlog (while accepting paused) has used some of it up already, or all.
    const std::optional<Clock::duration> silent = silent_since_start(fd);
    if (silent && *silent >= head_time_) {
      ::close(fd);
      continue;
    }
    // The kernel counts the silence in its clock ticks (4 ms at 250 Hz), so two
    // clients that came a tick apart may read as having come the other way
    // round. They leave the queue in the order they came: an estimate earlier
    // than the one before it is that one's, and the rank of who has waited
    // longest follows their coming. One that has spoken is dated now, which
    // says nothing of when it came: it must not make the silent ones behind
    // it look newer than they are.
    const Clock::time_point now = Clock::now();
    Clock::time_point start = now;
    if (silent) {
      start = std::clamp(now - *silent, last_silent_start_, now);
      last_silent_start_ = start;
    }
    const Clock::time_point head_due = start + head_time_;
    const Id id = places_.arrive(address_text(from, len, loopback_is_one_address_));
    lines_.emplace(id, InLine{asio::posix::stream_descriptor(wake_.get_executor(), fd), head_due});
    // Its request is often there already: said before any serve bounds the lines.
    readable(id);
    arrivals_.push_back(id);
    ++intake.arrived;
  }
  intake.end = Intake::more;
  return intake;
}

void Admission::watch(InLine& in_line, Id id) {
  in_line.socket.async_wait(
      asio::posix::stream_descriptor::wait_read,
      [this, alive = std::weak_ptr<bool>(alive_), id](boost::system::error_code ec) {
        if (alive.expired() || ec == asio::error::operation_aborted) return;
        readable(id);
      });
}

void Admission::readable(Id id) {
  const auto it = lines_.find(id);
  if (it == lines_.end()) return;
  switch (runtime::first_sign(it->second.socket.native_handle(), false)) {
    case runtime::Sign::nothing:
      watch(it->second, id);
      return;
    case runtime::Sign::spoke:
      places_.spoke(id);
      return;
    case runtime::Sign::gone:
      places_.leave(id);
      lines_.erase(it);  // closes it
      return;
  }
}

bool Admission::head_waits(int fd) {
  peek_.resize(header_limit_ + 4);
  const ssize_t got = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0) return false;
  const std::string_view bytes(peek_.data(), static_cast<std::size_t>(got));
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

std::optional<Clock::time_point> Admission::expire(Clock::time_point now) {
  while (!arrivals_.empty()) {
    const auto it = lines_.find(arrivals_.front());
    if (it != lines_.end()) {
      if (it->second.head_due > now) return it->second.head_due;
      // Its head time runs in a line as it does in a place: a whole head that
      // waits is the agent's to keep waiting, a part of one is the client's.
      if (!head_waits(it->second.socket.native_handle())) {
        places_.leave(it->first);
        lines_.erase(it);
      }
    }
    arrivals_.pop_front();
  }
  return std::nullopt;
}

void Admission::carry_out(const runtime::Places::Moves& moves, Holders& holders) {
  for (const Id id : moves.taken) holders.taken(id);
  for (const Id id : moves.admitted) {
    auto node = lines_.extract(id);
    // Gone before it was served (a client that gave up waiting): the place
    // goes back at once, and nothing of it was wasted on the address.
    if (runtime::first_sign(node.mapped().socket.native_handle(), false) == runtime::Sign::gone) {
      places_.stops_waiting(id);
      places_.leave(id);
      continue;  // closed with `node`
    }
    holders.admitted(id, node.mapped().socket.release(), node.mapped().head_due);
  }
  for (const Id id : moves.dropped) lines_.erase(id);
  // Most arrivals leave their lines at once: the record of their order is
  // cut back whenever it holds mostly those.
  if (arrivals_.size() > 2 * lines_.size() + 64)
    std::erase_if(arrivals_, [&](Id id) { return !lines_.contains(id); });
  if (moves.held_back > 0)
    summed(warning_interval_, "HTTP addresses held back; they wasted places",
           {{"address", address_}}, {{"times", 1}}, {{"addresses", moves.held_back}});
  const std::size_t refused = moves.dropped.size();
  if (refused > 0)
    summed(warning_interval_, "HTTP connection refused; too many from one address",
           {{"address", address_}, {"limit", rules_.line_per_address}}, {{"refused", refused}});
}

void Admission::close_lines() {
  for (const auto& [id, in_line] : lines_) places_.leave(id);
  lines_.clear();
  arrivals_.clear();
}

asio::awaitable<void> Admission::run(tcp::acceptor& listener, Holders& holders) {
  using namespace asio::experimental::awaitable_operators;
  address_ = endpoint_text(listener);
  const int listener_fd = listener.native_handle();
  // When the lines must be served again whatever happens: a grace ends or a
  // head time runs out while connections wait.
  std::optional<Clock::time_point> until;
  runtime::Notify::Ticket ticket = places_.listen();
  while (!stopping_ && listener.is_open()) {
    const Intake intake = take_queue(listener_fd);
    const bool shortage =
        intake.end == Intake::short_of_descriptors || intake.end == Intake::failing;
    if (intake.end == Intake::short_of_descriptors && !reserve_episode_) {
      reserve_episode_ = true;
      summed(warning_interval_, "HTTP accept paused; few descriptors left",
             {{"address", address_}, {"reserve", descriptor_reserve_}}, {{"episodes", 1}});
    } else if (intake.end != Intake::short_of_descriptors) {
      reserve_episode_ = false;
    }

    // The lines are served on what changed: arrivals, a place given back or
    // open to taking (`Places` says), a grace or a head time ending.
    const Clock::time_point now = Clock::now();
    if (intake.arrived > 0 || places_.listen().generation != ticket.generation ||
        (until && *until <= now)) {
      // Taken before the serve: a change from here on is seen.
      ticket = places_.listen();
      until = expire(now);
      const runtime::Places::Moves moves = places_.serve();
      if (moves.look_again) until = std::min(until.value_or(*moves.look_again), *moves.look_again);
      // At the cap newcomers wait in lines or take idle connections' places;
      // where places change hands at once, a flood may never make one wait,
      // and it must not go unsaid for that. Said before anyone admitted is
      // answered: the line is there by the time a client hears of the cap.
      const bool at_cap = places_.waiting() > 0 || !moves.taken.empty();
      if (at_cap && !waiting_episode_) {
        waiting_episode_ = true;
        summed(warning_interval_, "HTTP connection limit reached; new connections wait",
               {{"address", address_}, {"limit", rules_.capacity}}, {{"episodes", 1}});
      } else if (!at_cap) {
        waiting_episode_ = false;
      }
      carry_out(moves, holders);
    }
    if (intake.end == Intake::more) {
      // More in the queue: taken next, once whatever else waits for the
      // strand (a drain) has run.
      co_await asio::post(wake_.get_executor(), asio::use_awaitable);
      continue;
    }
    if (shortage) {
      // Accepting that fails looks again after a longer moment.
      const auto look = intake.end == Intake::failing ? kFailurePause : kShortageLook;
      wake_.expires_at(std::min(until.value_or(now + look), now + look));
      co_await (places_.changed(ticket) || wake_.async_wait(kTuple));
      continue;
    }
    wake_.expires_at(until.value_or(Clock::time_point::max()));
    auto first = co_await (listener.async_wait(tcp::acceptor::wait_read, kTuple) ||
                           places_.changed(ticket) || wake_.async_wait(kTuple));
    // A listener that fails to wait (not closed) is looked at again after a moment.
    if (first.index() == 0 && std::get<0>(std::get<0>(first)) && !stopping_ && listener.is_open()) {
      wake_.expires_after(kFailurePause);
      co_await wake_.async_wait(kTuple);
    }
  }
  close_lines();
}

}  // namespace http
