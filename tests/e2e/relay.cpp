/*
 * Relays loopback TCP connections on a thread of their own. The constructor binds a listener on a
 * port the system picks and starts `run`, which polls the listener, a wake pipe and both sockets
 * of every link. New connections come in through `accept_one`, and bytes move through one buffer
 * per direction. Other threads only set atomic flags and write a byte to the wake pipe so that
 * `poll` returns at once. `links_` is shared under `mutex_` and owns its `Link` objects, which are
 * deleted when they die, on `cut` and at destruction.
 */
#include "relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace e2e {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void non_blocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

// One relayed connection: bytes read from one end wait in that direction's
// buffer until the other end takes them, so a slow reader never blocks the thread.
struct Relay::Link {
  int from = -1;     // the dialling side
  int to = -1;       // the target
  std::string up;    // read from `from`, not yet written to `to`
  std::string down;  // read from `to`, not yet written to `from`
  // Set by a pump on end of stream or a hard error; the link is dropped at the end of that pass.
  bool dead = false;

  // Deleting a link closes both sockets, so when one end goes the other end sees its connection
  // close.
  ~Link() {
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
  }
};

Relay::Relay() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 here; the port the system chose is read back by `getsockname`.
  sockaddr_in a = loopback(0);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0)
    throw std::runtime_error("relay listen failed");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Non-blocking, so `accept4` returns at once if the pending connection is gone by the time it
  // runs.
  non_blocking(listener_);
  // Non-blocking at both ends: a writer never blocks on a full pipe, and the drain loop in `run`
  // ends at EAGAIN.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("relay pipe failed");
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  // The thread has been joined, so nothing else touches `links_` and no lock is needed.
  for (Link* link : links_) delete link;
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Relay::target(std::uint16_t port) {
  target_ = port;
}

void Relay::cut() {
  cut_ = true;
  (void)!::write(wake_[1], "x", 1);
  // Returns once the relay's thread has closed the links.
  while (cut_) std::this_thread::yield();
}

void Relay::stall(bool on) {
  stalled_ = on;
  (void)!::write(wake_[1], "x", 1);
}

// No wake-up: the flag is read at the next accept, within one 100 ms poll.
void Relay::block(bool on) {
  blocked_ = on;
}

int Relay::links() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(links_.size());
}

void Relay::accept_one() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // A target of 0 means none has been set, so the connection is closed like a blocked one.
  if (blocked_ || target_ == 0) {
    ::close(client);
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(target_);
  // The connect blocks; both sockets become non-blocking only after it succeeds.
  if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  non_blocking(client);
  non_blocking(server);
  auto* link = new Link;
  link->from = client;
  link->to = server;
  std::lock_guard lock(mutex_);
  links_.push_back(link);
}

void Relay::run() {
  char buffer[65536];
  while (!stop_) {
    if (cut_) {
      std::lock_guard lock(mutex_);
      for (Link* link : links_) delete link;
      links_.clear();
      cut_ = false;
    }
    // Slots 0 and 1 are the listener and the wake pipe, then two per link in snapshot order; the
    // indexes `2 + 2 * i` and `3 + 2 * i` below depend on this layout.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    std::vector<Link*> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = links_;
    }
    // Read once per pass, so the events asked for and the skipped pumps agree.
    const bool stalled = stalled_;
    for (Link* link : snapshot) {
      short from_events = 0, to_events = 0;
      if (!stalled) {
        // A side is read only while its buffer is empty, so each direction holds at most one 64
        // KiB read. While `up` holds 10 bytes, `from` is not polled for input and `to` is polled
        // for POLLOUT until they are sent, so a slow reader fills the sender's socket rather than
        // memory.
        if (link->up.empty())
          from_events |= POLLIN;
        else
          to_events |= POLLOUT;
        if (link->down.empty())
          to_events |= POLLIN;
        else
          from_events |= POLLOUT;
      }
      fds.push_back({link->from, from_events, 0});
      fds.push_back({link->to, to_events, 0});
    }
    // The 100 ms limit bounds how late a flag set without a wake-up takes effect; EINTR starts
    // another pass, and any other error ends the thread.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN)
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    if (fds[0].revents & POLLIN) accept_one();
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      Link* link = snapshot[i];
      const pollfd& f = fds[2 + 2 * i];
      const pollfd& t = fds[3 + 2 * i];
      // One direction: read into the buffer when it is empty, write out what it holds.
      auto pump = [&](int src, const pollfd& sp, int dst, std::string& pending,
                      std::atomic<std::uint64_t>& count) {
        // POLLHUP and POLLERR lead to a read too, whose 0 or error marks the link dead.
        if (sp.revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::read(src, buffer, sizeof buffer);
          if (n <= 0 && !(n < 0 && errno == EAGAIN)) link->dead = true;
          if (n > 0) pending.assign(buffer, static_cast<std::size_t>(n));
        }
        if (!pending.empty()) {
          // MSG_NOSIGNAL turns a closed reader into an EPIPE error rather than a SIGPIPE to the
          // test process.
          const ssize_t n = ::send(dst, pending.data(), pending.size(), MSG_NOSIGNAL);
          if (n > 0) {
            // Only bytes actually sent are counted. If 65536 are pending and 40000 go, the count
            // grows by 40000 and 25536 wait for the next POLLOUT.
            count += static_cast<std::uint64_t>(n);
            pending.erase(0, static_cast<std::size_t>(n));
          } else if (!(n < 0 && errno == EAGAIN)) {
            link->dead = true;
          }
        }
      };
      // A stalled link keeps its buffered bytes; nothing is read or written.
      if (stalled) continue;
      pump(link->from, f, link->to, link->up, forward_);
      pump(link->to, t, link->from, link->down, backward_);
    }
    std::lock_guard lock(mutex_);
    for (auto it = links_.begin(); it != links_.end();) {
      if ((*it)->dead) {
        delete *it;
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace e2e
