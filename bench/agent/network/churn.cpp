/*
 * Runs a crowd of coroutines, each on its own strand of a private io_context. Each coroutine
 * connects to the agent from a loopback source address of its own group, carries the connection to
 * the chosen step, drops it and reconnects. Churn owns the shared Crowd, and every coroutine's
 * completion handler holds it too, so the counters and `live` outlive the last handler. `next`
 * reserves connection numbers atomically against `total`. `stop` cancels every coroutine on its
 * strand, waits for `live` to reach zero, then stops the io_context and joins the threads. The
 * destructor calls `stop` again, which then posts no cancellations, because `stopping` is already
 * set.
 */
#include "churn.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/control.hpp"
#include "runtime/timeout.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"
#include "transport/noise.hpp"

namespace network_bench {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using protocol::Control;

namespace {

// What one connection may take before the stranger gives up on it and goes on.
constexpr auto kConnectionLimit = 10s;

bool is_step(const char* name, const char* candidate) {
  return std::strcmp(name, candidate) == 0;
}

// A socket from `source` connected to the agent. The port is chosen at the
// connect, not the bind, so a source that reconnects thousands of times a
// second reuses its ports as the kernel allows on loopback.
asio::awaitable<tcp::socket> connect_from(const std::string& source, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(tcp::v4());
  const int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  socket.bind({asio::ip::make_address_v4(source), 0});
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return socket;
}

// The preamble and Noise's first message (an ephemeral key: the static one is
// never sent), then the agent's answer read whole.
asio::awaitable<bool> noise_answer(tcp::socket socket, const Bytes& static_key) {
  // The same nine bytes, including a trailing zero byte, are sent on the wire and given to the
  // handshake state.
  static constexpr std::uint8_t kPreamble[9] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1', 0};
  transport::noise::HandshakeState noise(true, kPreamble, static_key);
  const Bytes first = noise.write_message({});
  Bytes opening(std::begin(kPreamble), std::end(kPreamble));
  // The length goes before the message as two big-endian bytes: a 32-byte message gives 0x00 0x20.
  opening.push_back(static_cast<std::uint8_t>(first.size() >> 8));
  opening.push_back(static_cast<std::uint8_t>(first.size()));
  opening.insert(opening.end(), first.begin(), first.end());
  co_await asio::async_write(socket, asio::buffer(opening), asio::use_awaitable);
  std::uint8_t length[2];
  co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
  // The answer is sized from the two length bytes and then discarded unread. Any short read or
  // error throws, so true means the whole answer arrived.
  Bytes answer((std::size_t{length[0]} << 8) | length[1]);
  co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
  co_return true;
}

template <typename Record>
asio::awaitable<void> expect(transport::Connection& connection) {
  // Any frame other than the expected Control record throws, so the connection does not count as
  // through.
  const protocol::Frame frame = co_await connection.recv();
  const auto* control = std::get_if<Control>(&frame);
  if (control == nullptr || !std::holds_alternative<Record>(*control))
    throw std::runtime_error("unexpected record");
}

// A new device with a fresh key asking to pair, as far as `step` goes.
asio::awaitable<bool> pairing_request(tcp::socket socket, ChurnStep step) {
  const transport::KeyPair keys = transport::keypair();
  // Each connection completes the transport handshake under a freshly generated key, so the agent
  // sees a device it has never met.
  transport::Connection connection = co_await transport::Connection::connect(
      std::move(socket), keys.private_key, true, true, {kConnectionLimit, kConnectionLimit});
  const Control hello =
      Control::Hello{{transport::device_id(keys.public_key), "stranger", "linux"}};
  co_await connection.control(hello);
  if (step == ChurnStep::hello) co_return true;
  co_await expect<Control::Hello>(connection);
  co_await expect<Control::Commit>(connection);
  // The bytes of a fresh private key serve as the random nonce: its commitment is sent first and
  // the hex nonce is revealed only after the agent's Open.
  const Bytes nonce = transport::keypair().private_key;
  const Control commit =
      Control::Commit{transport::commitment(connection.handshake_hash, true, nonce)};
  co_await connection.control(commit);
  co_await expect<Control::Open>(connection);
  const Control open = Control::Open{transport::crypto::hex(nonce)};
  co_await connection.control(open);
  if (step == ChurnStep::pairing) co_return true;
  // Listed and waiting on the users, who never decide: held until the agent
  // ends it (the decision's limit, or its stop).
  try {
    // The loop leaves only when recv throws, normally because the agent closed the connection.
    for (;;) co_await connection.recv();
  } catch (const boost::system::system_error& e) {
    // Cancellation from `stop` is passed on so the stranger can end; any other error means the
    // agent ended the hold, which counts as through.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return true;
}

}  // namespace

bool churn_step(const char* name, ChurnStep& step) {
  // Names are matched exactly and case-sensitively; `step` is left untouched when nothing matches.
  const std::pair<const char*, ChurnStep> steps[] = {{"nothing", ChurnStep::nothing},
                                                     {"noise", ChurnStep::noise},
                                                     {"hello", ChurnStep::hello},
                                                     {"pairing", ChurnStep::pairing},
                                                     {"squat", ChurnStep::squat}};
  for (const auto& [candidate, value] : steps)
    if (is_step(name, candidate)) {
      step = value;
      return true;
    }
  return false;
}

struct Churn::Crowd : std::enable_shared_from_this<Crowd> {
  Crowd(std::uint16_t port, ChurnStep step, std::uint64_t total)
      : port(port), step(step), total(total) {}

  const std::uint16_t port;
  const ChurnStep step;
  const std::uint64_t total;
  asio::io_context io;
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> through{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`: the number of strangers whose coroutine has not yet completed.
  int live = 0;
  struct Member {
    explicit Member(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
  };
  // The Members live behind unique_ptr, so the raw pointers captured by the posted lambdas in
  // `stop` stay valid while the vector grows.
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::thread> threads;

  // Whether another connection is to be made; counts it.
  bool next() {
    if (stopping) return false;
    // A `total` of 0 means no limit, so every call counts one more connection.
    if (total == 0) {
      ++connections;
      return true;
    }
    // With `total` 5 and 4 made, exactly one caller wins the exchange to 5, and every later caller
    // sees made == total and stops; a failed exchange reloads `made`.
    for (auto made = connections.load(); made < total;)
      if (connections.compare_exchange_weak(made, made + 1)) return true;
    return false;
  }

  asio::awaitable<bool> once(const std::string& source, const Bytes& static_key) {
    tcp::socket socket = co_await connect_from(source, port);
    switch (step) {
      case ChurnStep::nothing:
        // The socket is destroyed on return, which closes the connection.
        co_return true;  // closed as it goes
      case ChurnStep::noise:
        co_return co_await noise_answer(std::move(socket), static_key);
      default:
        co_return co_await pairing_request(std::move(socket), step);
    }
  }

  asio::awaitable<void> stranger(std::string source) {
    const Bytes static_key = transport::keypair().private_key;
    while (next()) {
      try {
        bool done = false;
        if (step == ChurnStep::squat) {
          done = co_await once(source, static_key);
        } else {
          // An expired limit yields an empty optional, counted as not through. A squatter runs
          // without the limit because it waits for the agent to end it.
          done = (co_await runtime::with_timeout(kConnectionLimit, once(source, static_key)))
                     .value_or(false);
        }
        if (done) ++through;
      } catch (const boost::system::system_error& e) {
        // An abort while not stopping is just a failed connection, and the loop goes on.
        if (e.code() == asio::error::operation_aborted && stopping) co_return;
      } catch (const std::exception&) {
        // Refused or cut: connect again at once.
      }
    }
  }

  void start(int addresses, int per_address, int threads_wanted) {
    for (int a = 0; a < addresses; ++a)
      for (int i = 0; i < per_address; ++i) {
        auto member = std::make_unique<Member>(io);
        // `live` is counted before the spawn, so each completion handler's decrement pairs with
        // one increment.
        ++live;
        asio::co_spawn(member->strand, stranger("127.0.0." + std::to_string(2 + a)),
                       asio::bind_cancellation_slot(
                           member->cancel.slot(), [self = shared_from_this()](std::exception_ptr) {
                             std::lock_guard lock(self->mutex);
                             --self->live;
                             self->changed.notify_all();
                           }));
        members.push_back(std::move(member));
      }
    // Coroutines only begin once the threads call run, after every member has been spawned.
    for (int t = 0; t < threads_wanted; ++t) threads.emplace_back([this] { io.run(); });
  }

  void stop() {
    if (!stopping.exchange(true))
      for (auto& member : members)
        asio::post(member->strand,
                   [m = member.get()] { m->cancel.emit(asio::cancellation_type::terminal); });
    std::unique_lock lock(mutex);
    // On timeout the strangers still pending are abandoned by the io.stop below.
    if (!changed.wait_for(lock, 30s, [this] { return live == 0; }))
      std::fprintf(stderr, "%d strangers did not end within 30 s\n", live);
    lock.unlock();
    io.stop();
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

Churn::Churn(std::uint16_t port, ChurnStep step, int addresses, int per_address,
             std::uint64_t total, int threads)
    : crowd_(std::make_shared<Crowd>(port, step, total)) {
  crowd_->start(addresses, per_address, threads);
}

Churn::~Churn() {
  stop();
}

std::uint64_t Churn::connections() const {
  return crowd_->connections;
}
std::uint64_t Churn::through() const {
  return crowd_->through;
}

// True once every stranger's loop has exited: after `stop`, or when `total` connections were
// reserved and finished.
bool Churn::ended() const {
  std::lock_guard lock(crowd_->mutex);
  return crowd_->live == 0;
}

void Churn::stop() {
  crowd_->stop();
}

}  // namespace network_bench
