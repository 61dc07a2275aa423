#include "transport/connection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/error.hpp"
#include "runtime/timeout.hpp"
#include "transport/noise.hpp"

namespace transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t kMagic[8] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1'};
constexpr std::size_t kPreambleLen = 9;
constexpr std::size_t kMinHandshake = 32;
constexpr std::size_t kMaxHandshake = 4096;
constexpr std::size_t kMinRecord = noise::kTagLen + 1;  // at least one plaintext byte
constexpr std::size_t kQueueDepth = 32;
// The cause under both time-out messages.
constexpr char kElapsed[] = "deadline has elapsed";

std::size_t read_be16(const std::uint8_t (&b)[2]) {
  return (std::size_t{b[0]} << 8) | b[1];
}

void write_be16(std::uint8_t* out, std::size_t n) {
  out[0] = static_cast<std::uint8_t>(n >> 8);
  out[1] = static_cast<std::uint8_t>(n);
}

asio::awaitable<void> read_exact(tcp::socket& socket, void* data, std::size_t size) {
  try {
    co_await asio::async_read(socket, asio::buffer(data, size), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw tavorin::Error::io(e.code());
  }
}

template <class Buffers>
asio::awaitable<void> write_all(tcp::socket& socket, Buffers buffers) {
  try {
    co_await asio::async_write(socket, buffers, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw tavorin::Error::io(e.code());
  }
}

// One length-prefixed handshake message.
asio::awaitable<void> write_handshake_message(tcp::socket& socket, const Bytes& message) {
  std::uint8_t len[2];
  write_be16(len, message.size());
  co_await write_all(socket,
                     std::array<asio::const_buffer, 2>{asio::buffer(len), asio::buffer(message)});
}

asio::awaitable<Bytes> read_handshake_message(tcp::socket& socket) {
  std::uint8_t len[2];
  co_await read_exact(socket, len, sizeof len);
  const std::size_t n = read_be16(len);
  if (n < kMinHandshake || n > kMaxHandshake) throw tavorin::Error("invalid handshake size");
  Bytes message(n);
  co_await read_exact(socket, message.data(), n);
  co_return message;
}

// The agent later starts an update helper as a child; no peer socket may
// leak into it.
void set_close_on_exec(tcp::socket& socket) {
  if (!socket.is_open()) return;
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// What the reader task shares with the owner. Everything that touches the
// socket runs on `strand`.
struct Connection::Link {
  struct Item {
    std::optional<protocol::Frame> frame;
    std::optional<tavorin::Error> error;
  };

  Link(tcp::socket s, noise::CipherState r)
      : strand(asio::make_strand(s.get_executor())),
        socket(std::move(s)),
        frames(strand, kQueueDepth),
        receiver(std::move(r)) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  // Thread-safe: the reader fills it on the strand, the owner takes from it
  // on its own executor without a hop.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> frames;
  noise::CipherState receiver;  // used by the reader task alone
  bool dropped = false;
  // The deadline of the write in flight, watched by one timer that is armed
  // only when it is not already running, so a stream of writes costs no
  // timer call per record.
  asio::steady_timer write_timer{strand};
  asio::cancellation_signal write_cancel;
  std::optional<std::chrono::steady_clock::time_point> write_deadline;
  bool watchdog_armed = false;
  bool write_expired = false;

  // Closes the stream and wakes the reader wherever it waits.
  void shut() {
    dropped = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    write_timer.cancel();
    frames.cancel();
    frames.close();
  }
};

namespace {

using Item = Connection::Link::Item;

// Reads ahead into one buffer so that a burst of records costs one system
// call rather than two per record.
class RecordReader {
 public:
  explicit RecordReader(tcp::socket& socket) : socket_(socket), buffer_(kReadBuffer) {}

  // The next record's ciphertext, valid until the next call.
  asio::awaitable<std::span<const std::uint8_t>> next() {
    co_await fill(2);
    const std::size_t n = (std::size_t{buffer_[begin_]} << 8) | buffer_[begin_ + 1];
    if (n < kMinRecord) throw tavorin::Error("invalid transport size");
    co_await fill(2 + n);
    std::span<const std::uint8_t> record(buffer_.data() + begin_ + 2, n);
    begin_ += 2 + n;
    co_return record;
  }

 private:
  static constexpr std::size_t kReadBuffer = 256 * 1024;

  asio::awaitable<void> fill(std::size_t need) {
    if (end_ - begin_ >= need) co_return;
    if (buffer_.size() - begin_ < need) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < need) {
      try {
        end_ += co_await socket_.async_read_some(
            asio::buffer(buffer_.data() + end_, buffer_.size() - end_), asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        throw tavorin::Error::io(e.code());
      }
    }
  }

  tcp::socket& socket_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<void> read_records(std::shared_ptr<Connection::Link> link) {
  RecordReader reader(link->socket);
  // Reused for the connection's whole life, and only as large as the largest
  // record so far: a stranger who sends a Hello and leaves costs a Hello's
  // bytes, not a full record's, in whichever thread's heap served it.
  Bytes plain;
  for (;;) {
    Item item;
    try {
      const std::span<const std::uint8_t> record = co_await reader.next();
      if (plain.size() < record.size()) plain.resize(record.size());
      const std::size_t m = link->receiver.decrypt_with_ad({}, record, plain.data());
      item.frame = protocol::Frame::decode({plain.data(), m});
    } catch (const std::exception& e) {
      item.error = tavorin::as_error(e);
    }
    if (link->dropped) co_return;
    const bool last = item.error.has_value();
    auto [ec] = co_await link->frames.async_send(boost::system::error_code{}, std::move(item),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec || last) co_return;
  }
}

void watch_write(const std::shared_ptr<Connection::Link>& link) {
  link->watchdog_armed = true;
  link->write_timer.expires_at(*link->write_deadline);
  link->write_timer.async_wait([link](boost::system::error_code ec) {
    link->watchdog_armed = false;
    if (ec || link->dropped || !link->write_deadline) return;  // idle: the next write re-arms
    if (std::chrono::steady_clock::now() >= *link->write_deadline) {
      link->write_expired = true;
      link->write_cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    watch_write(link);  // a later write is in flight
  });
}

// Writes `record` whole within `limit`; the deadline cancels just this
// write, so the reader is never disturbed.
asio::awaitable<void> write_record(std::shared_ptr<Connection::Link> link,
                                   [[maybe_unused]] std::shared_ptr<const std::uint8_t[]> block,
                                   std::span<const std::uint8_t> record,
                                   std::chrono::steady_clock::duration limit) {
  link->write_expired = false;
  link->write_deadline = std::chrono::steady_clock::now() + limit;
  if (!link->watchdog_armed) watch_write(link);
  auto [ec, n] = co_await asio::async_write(
      link->socket, asio::buffer(record.data(), record.size()),
      asio::bind_cancellation_slot(link->write_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
  link->write_deadline.reset();
  if (link->write_expired) throw tavorin::Error("socket write timed out", {kElapsed});
  if (ec) throw tavorin::Error::io(ec);
}

}  // namespace

Connection::Connection(std::shared_ptr<Link> link, std::unique_ptr<noise::CipherState> sender,
                       Limits limits)
    : link_(std::move(link)), sender_(std::move(sender)), limits_(limits) {}

Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop();
    remote_key = std::move(other.remote_key);
    handshake_hash = std::move(other.handshake_hash);
    pairing = other.pairing;
    link_ = std::move(other.link_);
    sender_ = std::move(other.sender_);
    limits_ = other.limits_;
    send_broken_ = other.send_broken_;
    recv_ended_ = other.recv_ended_;
    sending_ = other.sending_;
  }
  return *this;
}

Connection::~Connection() {
  drop();
}

void Connection::close() noexcept {
  if (!link_) return;
  asio::post(link_->strand, [link = link_] { link->shut(); });
}

void Connection::drop() noexcept {
  if (!link_) return;
  // The reader may be mid-operation on another thread; the strand orders the
  // close after it, and the link outlives every completion that refers to it.
  auto link = std::move(link_);
  asio::post(link->strand, [link] { link->shut(); });
}

asio::awaitable<Connection> Connection::connect(tcp::socket stream,
                                                std::span<const std::uint8_t> private_key,
                                                bool initiator, bool pairing, Limits limits,
                                                std::function<void()> received) {
  set_close_on_exec(stream);
  auto result = co_await runtime::with_timeout(
      limits.handshake, handshake(std::move(stream), Bytes(private_key.begin(), private_key.end()),
                                  initiator, pairing, limits, std::move(received)));
  if (!result) throw tavorin::Error("handshake timed out", {kElapsed});
  co_return std::move(*result);
}

asio::awaitable<Connection> Connection::handshake(tcp::socket stream, Bytes private_key,
                                                  bool initiator, bool pairing, Limits limits,
                                                  std::function<void()> received) {
  try {
    stream.set_option(tcp::no_delay(true));
  } catch (const boost::system::system_error& e) {
    throw tavorin::Error::io(e.code());
  }

  std::uint8_t preamble[kPreambleLen];
  if (initiator) {
    std::memcpy(preamble, kMagic, sizeof kMagic);
    preamble[8] = pairing ? 1 : 0;
    co_await write_all(stream, asio::buffer(preamble));
  } else {
    // Nothing is written to a peer that does not speak this protocol.
    co_await read_exact(stream, preamble, sizeof preamble);
    if (std::memcmp(preamble, kMagic, sizeof kMagic) != 0 || preamble[8] > 1) {
      throw tavorin::Error("unknown protocol");
    }
    pairing = preamble[8] == 1;
  }

  // The preamble is the prologue, so a flag altered in transit breaks the handshake.
  noise::HandshakeState state(initiator, preamble, private_key);
  OPENSSL_cleanse(private_key.data(), private_key.size());  // the state keeps its own copy
  for (int step = 0; step < 3; ++step) {
    const bool reading = (step % 2 == 1) == initiator;
    if (reading) {
      const Bytes message = co_await read_handshake_message(stream);
      state.read_message(message);  // a non-empty payload is ignored
      if (received) received();
    } else {
      co_await write_handshake_message(stream, state.write_message({}));
    }
  }
  if (!state.remote_static()) throw tavorin::Error("missing remote key");

  const noise::Key remote = *state.remote_static();
  const noise::Key hash = state.handshake_hash();
  noise::TransportState transport = state.into_transport();
  auto link = std::make_shared<Link>(std::move(stream), std::move(transport.recv));
  asio::co_spawn(link->strand, read_records(link), asio::detached);

  Connection connection(link, std::make_unique<noise::CipherState>(std::move(transport.send)),
                        limits);
  connection.remote_key.assign(remote.begin(), remote.end());
  connection.handshake_hash.assign(hash.begin(), hash.end());
  connection.pairing = pairing;
  co_return connection;
}

asio::awaitable<void> Connection::send(const protocol::Frame& frame) {
  if (!link_ || send_broken_) throw tavorin::Error("connection closed");
  if (sending_) throw tavorin::Error("send already in progress");
  // A frame that does not encode costs nothing: no nonce, no byte written.
  const Bytes plain = frame.encode();
  // The ciphertext starts on an aligned boundary, the length just before it.
  constexpr std::size_t kOffset = 16;
  auto block =
      std::make_shared_for_overwrite<std::uint8_t[]>(kOffset + plain.size() + noise::kTagLen);

  sending_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{sending_};
  // Cleared only once the whole record is on the wire: from the nonce on,
  // any failure leaves the two sides out of step.
  send_broken_ = true;
  const std::size_t n = sender_->encrypt_with_ad({}, plain, block.get() + kOffset);
  write_be16(block.get() + kOffset - 2, n);
  const std::span<const std::uint8_t> record(block.get() + kOffset - 2, n + 2);
  // The caller's cancellation is not passed on: Asio hands it to the write's
  // strand through a pointer into memory that the write frees when it ends
  // meanwhile (a use after free). The write is bounded by its own limit, and a
  // cancelled caller throws at its next wait anyway.
  co_await asio::co_spawn(
      link_->strand, write_record(link_, block, record, limits_.write),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  send_broken_ = false;
}

asio::awaitable<void> Connection::control(const protocol::Control& control) {
  co_await send(protocol::Frame{control});
}

asio::awaitable<protocol::Frame> Connection::recv() {
  // The reader stops after its first error, so that error is the last item.
  if (!link_ || recv_ended_) throw tavorin::Error("connection closed");
  auto [ec, item] = co_await link_->frames.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::channel_errc::channel_closed) {
    recv_ended_ = true;
    throw tavorin::Error("connection closed");
  }
  if (ec) throw boost::system::system_error(ec);  // this receive was cancelled; nothing is lost
  if (item.error) {
    recv_ended_ = true;
    throw std::move(*item.error);
  }
  co_return std::move(*item.frame);
}

bool Connection::result_waiting() const {
  if (!link_ || recv_ended_) return true;
  return link_->frames.ready();
}

asio::awaitable<protocol::Control> Connection::recv_control() {
  protocol::Frame frame = co_await recv();
  if (auto* control = std::get_if<protocol::Control>(&frame)) co_return std::move(*control);
  throw tavorin::Error("application data before authorization");
}

}  // namespace transport
