// The peer connection over real loopback sockets: a full handshake in both
// roles, and a scripted hostile peer that speaks raw bytes and raw Noise.
#include "transport/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "protocol/error.hpp"
#include "runtime/timeout.hpp"
#include "transport/identity.hpp"
#include "transport/noise.hpp"

namespace transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Two seconds for each limit, far above what loopback needs. As the write tests show, the second
// value bounds each write. Only tests that pass tighter Limits expect a timeout.
constexpr Limits kRoomy{2s, 2s};

// The smallest control record, used to show that a connection still carries traffic after some
// other event.
protocol::Frame ping() {
  return protocol::Frame{protocol::Control{protocol::Control::Ping{}}};
}

// A chat whose record is exactly `record_size` bytes long.
protocol::Frame chat_record(size_t record_size) {
  // Encodes the chat once with an empty body to learn the fixed overhead, then pads the body with
  // 'a' to fill the rest. For example, an overhead of 40 and a record_size of 100 give a 60-byte
  // body, assuming each 'a' encodes as one byte. record_size must be at least the overhead.
  protocol::Control::Chat chat{"m", "", 0};
  const size_t overhead = protocol::Frame{protocol::Control{chat}}.encode().size();
  chat.body.assign(record_size - overhead, 'a');
  return protocol::Frame{protocol::Control{chat}};
}

// A data frame with a fixed id, offset 1 MiB and the last flag set, carrying `size` copies of
// `fill`. By default it carries the largest payload a frame allows. Different fill values let
// equality checks tell records apart.
protocol::Frame data_record(std::uint8_t fill, size_t size = protocol::Frame::kMaxPayload) {
  protocol::FrameData data;
  data.id.fill(0xab);
  data.offset = 1 << 20;
  data.last = true;
  data.data.assign(size, fill);
  return protocol::Frame{std::move(data)};
}

// Turns an awaitable's outcome into text: the exception's message, or "no failure" when it
// completes. Any result value is dropped, so tests compare only these strings.
template <class T>
asio::awaitable<std::string> failure_of(asio::awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::string("no failure");
}

// Bytes are taken by value, so the buffer lives in the coroutine frame until the write completes,
// even when the caller passed a temporary.
asio::awaitable<void> write_bytes(tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Completes only when exactly n bytes have arrived. An end of stream before then throws.
asio::awaitable<Bytes> read_bytes(tcp::socket& s, size_t n) {
  Bytes out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// Bytes the peer sent before closing: the count, whichever way the close came.
asio::awaitable<size_t> drain(tcp::socket& s) {
  size_t total = 0;
  std::uint8_t buf[4096];
  for (;;) {
    // Errors come back as values, so end of file or a reset ends the loop instead of throwing.
    // Bytes read in the same step as the error still count.
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) co_return total;
  }
}

// Nine bytes: eight of magic, then the flag. magic must have at least eight characters. Flags 0
// and 1 are accepted, and 1 yields a pairing connection, as the payload test shows; 2 is refused.
Bytes preamble(std::uint8_t flag, const char* magic = "TAVORIN1") {
  Bytes out(magic, magic + 8);
  out.push_back(flag);
  return out;
}

// Big-endian two-byte length, then body. The length is written as given, not taken from body, so a
// hostile case can announce a size it never sends: framed(4097) emits only 0x10 0x01.
Bytes framed(std::uint16_t length, const Bytes& body = {}) {
  Bytes out = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The handshake done by hand with the Noise module, for a peer that then
// misbehaves at the record layer.
// `fill_to`, when given, pads this side's messages with a payload up to that
// many bytes each.
asio::awaitable<noise::TransportState> raw_handshake(tcp::socket& s, const Bytes& key,
                                                     bool initiator, std::uint8_t flag = 0,
                                                     size_t fill_to = 0) {
  // The responder adopts the 9 bytes it read as its preamble, so both sides seed the handshake
  // state from the same bytes. A flag changed on the way makes the two states differ.
  Bytes pre = preamble(flag);
  if (initiator) {
    co_await write_bytes(s, pre);
  } else {
    pre = co_await read_bytes(s, 9);
  }
  noise::HandshakeState hs(initiator, pre, key);
  // Three messages: the initiator writes steps 0 and 2 and reads step 1, and the responder does
  // the reverse.
  for (int step = 0; step < 3; ++step) {
    if ((step % 2 == 1) == initiator) {
      const Bytes len = co_await read_bytes(s, 2);
      hs.read_message(co_await read_bytes(s, (size_t{len[0]} << 8) | len[1]));
    } else {
      // Bare sizes of this side's messages: e (32), or s and its tag (48) plus
      // the payload's tag (16) once keys are mixed.
      const size_t bare = step == 0 ? 32 : (step == 1 ? 96 : 64);
      // With fill_to 4096, step 0 carries a 4064-byte payload, so its message comes to exactly
      // 4096. A fill_to at or below the bare size adds no payload.
      const Bytes payload(fill_to > bare ? fill_to - bare : 0, 0x70);
      const Bytes msg = hs.write_message(payload);
      co_await write_bytes(s, framed(static_cast<std::uint16_t>(msg.size()), msg));
    }
  }
  // Leaves the pair of cipher states the record layer encrypts and decrypts with.
  co_return hs.into_transport();
}

Bytes sealed(noise::TransportState& t, const Bytes& plain) {
  // Encrypts with empty associated data and appends the tag, so a one-byte plaintext becomes a
  // 17-byte record. Each call takes the next send nonce, so records must be sealed in the order
  // they go on the wire.
  Bytes out(plain.size() + noise::kTagLen);
  t.send.encrypt_with_ad({}, plain, out.data());
  return framed(static_cast<std::uint16_t>(out.size()), out);
}

// Three threads run one io_context, so test bodies meet real concurrency. Each test gets a
// listener on a free loopback port and fresh key pairs for Alice and Bob.
class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard lets idle threads leave run(). stop() ends those still busy, so the joins
  // cannot wait forever.
  ~ConnectionTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs one test body on the multi-threaded loop and waits for it.
  void run(std::function<asio::awaitable<void>()> body) {
    // Waits at most 10 s, so a hung body fails the test instead of blocking it. get() rethrows
    // anything the body let escape.
    auto done = asio::co_spawn(io_, body(), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "test body hung";
    done.get();
  }

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  asio::awaitable<tcp::socket> dial() {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(endpoint(), asio::use_awaitable);
    co_return s;
  }

  asio::awaitable<tcp::socket> accept() {
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }

  // Alice always dials as initiator and chooses pairing; Bob's key answers on the accepting side.
  asio::awaitable<std::optional<Connection>> dial_connection(bool pairing, Limits limits = kRoomy) {
    co_return co_await Connection::connect(co_await dial(), alice_.private_key, true, pairing,
                                           limits);
  }

  asio::awaitable<std::optional<Connection>> accept_connection(Limits limits = kRoomy) {
    // The responder's own flag argument never counts.
    co_return co_await Connection::connect(co_await accept(), bob_.private_key, false, true,
                                           limits);
  }

  struct Pair {
    Connection initiator;
    Connection responder;
  };
  asio::awaitable<Pair> open_pair(bool pairing, Limits limits = kRoomy) {
    // Both halves run at once, because each handshake needs the other side moving. If either
    // throws, the other is cancelled and the error rethrown.
    auto [a, b] = co_await (dial_connection(pairing, limits) && accept_connection(limits));
    co_return Pair{std::move(*a), std::move(*b)};
  }

  // Alice's connection to a peer that completes the handshake and then never
  // reads; both sides' buffers are small, so a send soon waits on the peer.
  struct Stalled {
    Connection connection;
    tcp::socket peer;
  };
  asio::awaitable<Stalled> connect_to_stalled_peer(Limits limits) {
    auto dialler = [&]() -> asio::awaitable<std::optional<Connection>> {
      tcp::socket s = co_await dial();
      s.set_option(asio::socket_base::send_buffer_size(4096));
      co_return co_await Connection::connect(std::move(s), alice_.private_key, true, false, limits);
    };
    auto stalled = [&]() -> asio::awaitable<tcp::socket> {
      tcp::socket raw = co_await accept();
      raw.set_option(asio::socket_base::receive_buffer_size(4096));
      // The peer completes only its half of the handshake by hand, then holds the socket without
      // ever reading from it.
      co_await raw_handshake(raw, bob_.private_key, false);
      co_return raw;
    };
    auto [conn, raw] = co_await (dialler() && stalled());
    co_return Stalled{std::move(*conn), std::move(raw)};
  }

  asio::io_context io_;
  // Keeps run() from returning on the fixture threads before any work has been posted.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  // Port 0 lets the system choose a free port; endpoint() reads the chosen one back for dialling.
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  KeyPair alice_ = keypair();
  KeyPair bob_ = keypair();
};

// For each pairing choice, both ends derive the same 32-byte handshake hash, learn each other's
// public key and agree on the initiator's flag. Then each side in turn sends a ping, the largest
// chat and the largest data record, and the other receives all three in order.
TEST_F(ConnectionTest, HandshakeAgreesAndCarriesLargestRecordsBothWays) {
  for (bool pairing : {false, true}) {
    run([&]() -> asio::awaitable<void> {
      auto [a, b] = co_await open_pair(pairing);
      EXPECT_EQ(a.handshake_hash.size(), 32u);
      EXPECT_EQ(a.handshake_hash, b.handshake_hash);
      EXPECT_EQ(a.remote_key, bob_.public_key);
      EXPECT_EQ(b.remote_key, alice_.public_key);
      EXPECT_EQ(a.pairing, pairing);
      EXPECT_EQ(b.pairing, pairing);

      const protocol::Frame big = chat_record(protocol::Frame::kMaxRecord);
      const protocol::Frame data = data_record(0x5c);
      // A small record first: the reader's buffer grows to the largest after it.
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        co_await from->control(protocol::Control{protocol::Control::Ping{}});
        co_await from->send(big);
        co_await from->send(data);
        EXPECT_TRUE(std::holds_alternative<protocol::Control::Ping>(co_await to->recv_control()));
        EXPECT_TRUE((co_await to->recv()) == big);
        EXPECT_TRUE((co_await to->recv()) == data);
      }
    });
  }
}

// The agent later starts child processes; a peer socket must not leak into them.
TEST_F(ConnectionTest, StreamBecomesCloseOnExec) {
  run([&]() -> asio::awaitable<void> {
    // The dialler clears FD_CLOEXEC on the raw socket before handing it to connect, so a flag
    // found set afterwards was set by the connection.
    int fd = -1;
    auto dialler = [&]() -> asio::awaitable<std::optional<Connection>> {
      tcp::socket s = co_await dial();
      fd = s.native_handle();
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
      co_return co_await Connection::connect(std::move(s), alice_.private_key, true, false, kRoomy);
    };
    auto [a, b] = co_await (dialler() && accept_connection());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  });
}

// A peer that gets the handshake wrong: the responder must fail with the
// right message, and must not have written a single byte to it.
TEST_F(ConnectionTest, HostileHandshakePeers) {
  // connection_initiates says whether the Connection under test dials while the scripted peer
  // accepts, or accepts while the peer dials.
  struct Case {
    const char* name;
    bool connection_initiates;
    std::function<asio::awaitable<void>(tcp::socket&)> peer;
    std::string expected;
  };
  const Bytes zero32(32, 0);
  const std::vector<Case> cases = {
      {"bad magic", false, [](tcp::socket& s) { return write_bytes(s, preamble(0, "TAVORIN2")); },
       "unknown protocol"},
      {"flag 2", false, [](tcp::socket& s) { return write_bytes(s, preamble(2)); },
       "unknown protocol"},
      {"length 31", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         Bytes b = preamble(0);
         Bytes m = framed(31, Bytes(31, 1));
         b.insert(b.end(), m.begin(), m.end());
         co_await write_bytes(s, b);
       },
       "invalid handshake size"},
      {"length 4097", false,
       [](tcp::socket& s) -> asio::awaitable<void> {
         // Only the two length bytes 0x10 0x01 follow the preamble, announcing 4097 bytes, one
         // more than the largest handshake message accepted.
         Bytes b = preamble(0);
         b.push_back(0x10);
         b.push_back(0x01);
         co_await write_bytes(s, b);
       },
       "invalid handshake size"},
      // 32 passes the size test; the all-zero key then fails the key agreement.
      {"length 32, low-order key", false,
       [zero32](tcp::socket& s) -> asio::awaitable<void> {
         Bytes b = preamble(0);
         Bytes m = framed(32, zero32);
         b.insert(b.end(), m.begin(), m.end());
         co_await write_bytes(s, b);
       },
       "key agreement failed"},
      {"silence", false, [](tcp::socket&) -> asio::awaitable<void> { co_return; },
       "handshake timed out"},
      {"initiator gets length 4097", true,
       [](tcp::socket& s) -> asio::awaitable<void> {
         // Takes the initiator's preamble, length and 32-byte key (43 bytes) first, so the bad
         // size arrives where the second message is read.
         co_await read_bytes(s, 9 + 2 + 32);
         co_await write_bytes(s, framed(4097));
       },
       "invalid handshake size"},
      {"initiator gets length 31", true,
       [](tcp::socket& s) -> asio::awaitable<void> {
         co_await read_bytes(s, 9 + 2 + 32);
         co_await write_bytes(s, framed(31, Bytes(31, 1)));
       },
       "invalid handshake size"},
  };
  // Short limits let the silent peer's case end within 150 ms instead of two seconds.
  const Limits quick{150ms, 150ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto connection_side = [&]() -> asio::awaitable<std::string> {
        if (c.connection_initiates) co_return co_await failure_of(dial_connection(false, quick));
        co_return co_await failure_of(accept_connection(quick));
      };
      auto peer_side = [&]() -> asio::awaitable<size_t> {
        std::optional<tcp::socket> raw;
        if (c.connection_initiates) {
          raw.emplace(co_await accept());
        } else {
          raw.emplace(co_await dial());
        }
        co_await c.peer(*raw);
        // After its script the peer reads until the stream ends. The bytes the script already read
        // are not counted, so a count of 0 means nothing more was written.
        co_return co_await drain(*raw);
      };
      auto [failure, written] = co_await (connection_side() && peer_side());
      EXPECT_EQ(failure, c.expected);
      EXPECT_EQ(written, 0u) << "bytes written to a failing peer";
    });
  }
}

// The responder hears of each whole handshake message from the peer once,
// never of a part of one: a peer trickling bytes earns nothing by them.
TEST_F(ConnectionTest, ReceivedCountsWholeHandshakeMessagesOnly) {
  // The last argument to connect is called once per handshake message received. The hand-driven
  // initiator sends the preamble and first message one byte at a time, holding back the last. The
  // count is still 0 after 50 ms, 1 once the reply has come, and 2 after the third message.
  run([&]() -> asio::awaitable<void> {
    std::atomic<int> received{0};
    int before_last_byte = -1, after_first = -1;
    auto responder = [&]() -> asio::awaitable<Connection> {
      co_return co_await Connection::connect(co_await accept(), bob_.private_key, false, false,
                                             kRoomy, [&] { ++received; });
    };
    auto initiator = [&]() -> asio::awaitable<tcp::socket> {
      tcp::socket s = co_await dial();
      const Bytes pre = preamble(0);
      noise::HandshakeState hs(true, pre, alice_.private_key);
      Bytes first = pre;
      const Bytes e = hs.write_message({});
      const Bytes framed_e = framed(static_cast<std::uint16_t>(e.size()), e);
      first.insert(first.end(), framed_e.begin(), framed_e.end());
      // Named: GCC mishandles braced temporaries inside a co_await expression.
      for (std::size_t i = 0; i + 1 < first.size(); ++i) {
        Bytes one(1, first[i]);
        co_await write_bytes(s, std::move(one));
      }
      // The pause gives the responder time to act on the bytes already sent, so a count of 0 means
      // the partial message earned nothing.
      asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
      co_await settle.async_wait(asio::use_awaitable);
      before_last_byte = received;
      Bytes last(1, first.back());
      co_await write_bytes(s, std::move(last));
      const Bytes len = co_await read_bytes(s, 2);
      hs.read_message(co_await read_bytes(s, (size_t{len[0]} << 8) | len[1]));
      after_first = received;
      const Bytes third = hs.write_message({});
      co_await write_bytes(s, framed(static_cast<std::uint16_t>(third.size()), third));
      co_return s;
    };
    auto [connection, raw] = co_await (responder() && initiator());
    EXPECT_EQ(before_last_byte, 0);
    EXPECT_EQ(after_first, 1);
    EXPECT_EQ(received, 2);
  });
}

TEST_F(ConnectionTest, FlagAlteredInTransitBreaksTheHandshake) {
  run([&]() -> asio::awaitable<void> {
    // A relay between the dialler and the real listener that flips the flag.
    tcp::acceptor relay(co_await asio::this_coro::executor, {asio::ip::address_v4::loopback(), 0});
    // Copies one direction until an error, forwarding whatever was read first. Only the first
    // chunk longer than 8 bytes is altered: its low bit at index 8, where the flag sits when that
    // chunk starts the stream.
    auto pump = [](tcp::socket& from, tcp::socket& to, bool flip) -> asio::awaitable<void> {
      std::uint8_t buf[4096];
      bool first = flip;
      for (;;) {
        auto [ec, n] =
            co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 8 && first) buf[8] ^= 1, first = false;
        if (n)
          co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      // Half-closing the far side passes the end on, so a peer waiting to read sees end of file
      // instead of hanging.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto relay_side = [&]() -> asio::awaitable<void> {
      tcp::socket in = co_await relay.async_accept(asio::use_awaitable);
      tcp::socket out = co_await dial();
      co_await (pump(in, out, true) && pump(out, in, false));
    };
    auto dialler = [&]() -> asio::awaitable<std::string> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect(relay.local_endpoint(), asio::use_awaitable);
      co_return co_await failure_of(
          Connection::connect(std::move(s), alice_.private_key, true, true, kRoomy));
    };
    auto listener = [&]() -> asio::awaitable<std::string> {
      co_return co_await failure_of(accept_connection());
    };
    // The dialler asked for pairing, but the listener receives the flipped flag. Their handshake
    // states differ, so the dialler cannot decrypt the reply. The listener's failure text is not
    // fixed, only that it failed.
    auto [dial_failure, accept_failure] = co_await (relay_side() && dialler() && listener());
    EXPECT_EQ(dial_failure, "decryption failed");
    EXPECT_NE(accept_failure, "no failure");
  });
}

// After a good handshake the peer misbehaves at the record layer: the
// frames before are delivered, then one error, then "connection closed".
TEST_F(ConnectionTest, HostileRecordsEndTheReaderAfterOneError) {
  // The peer completes a real handshake as initiator, then writes one sealed ping followed by the
  // case's bytes in a single write.
  struct Case {
    const char* name;
    std::function<Bytes(noise::TransportState&)> records;
    std::string expected;
  };
  // A 16-byte record is only a tag and carries no plaintext, so it is refused like 0. "peer
  // closes" writes nothing more and drops the socket, so the reader meets end of file.
  const std::vector<Case> cases = {
      {"length 0", [](noise::TransportState&) { return framed(0); }, "invalid transport size"},
      {"length 16", [](noise::TransportState&) { return framed(16, Bytes(16, 0)); },
       "invalid transport size"},
      // 17 passes the size test and carries one plaintext byte.
      {"length 17", [](noise::TransportState& t) { return sealed(t, {0x02}); }, "invalid record"},
      {"undecryptable", [](noise::TransportState&) { return framed(40, Bytes(40, 7)); },
       "decryption failed"},
      {"not a control record",
       [](noise::TransportState& t) {
         const std::string json = R"({"type":"nope"})";
         Bytes plain = {0x00};
         plain.insert(plain.end(), json.begin(), json.end());
         return sealed(t, plain);
       },
       ""},
      {"peer closes", [](noise::TransportState&) { return Bytes{}; }, "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto peer = [&]() -> asio::awaitable<void> {
        tcp::socket raw = co_await dial();
        auto t = co_await raw_handshake(raw, alice_.private_key, true);
        // Sealed first, the ping takes the first nonce; the case's records are sealed after it and
        // use the following ones.
        Bytes out = sealed(t, ping().encode());
        const Bytes bad = c.records(t);
        out.insert(out.end(), bad.begin(), bad.end());
        co_await write_bytes(raw, out);
      };
      auto conn = co_await (accept_connection() && peer());
      EXPECT_TRUE((co_await conn->recv()) == ping());
      const std::string first = co_await failure_of(conn->recv());
      if (c.expected.empty()) {
        EXPECT_NE(first, "no failure");
        EXPECT_NE(first, "connection closed");
      } else {
        EXPECT_EQ(first, c.expected);
      }
      EXPECT_EQ(co_await failure_of(conn->recv()), "connection closed");
      EXPECT_EQ(co_await failure_of(conn->recv_control()), "connection closed");
    });
  }
}

// 4096 is the largest handshake message accepted, and a payload a peer puts
// into one is read past, not refused.
TEST_F(ConnectionTest, LargestHandshakeMessagesWithPayloadsAreAccepted) {
  run([&]() -> asio::awaitable<void> {
    auto peer = [&]() -> asio::awaitable<void> {
      tcp::socket raw = co_await dial();
      // Flag 1 and messages padded to 4096 bytes each: the responder reads past the payloads,
      // reports pairing and then takes the ping.
      auto t = co_await raw_handshake(raw, alice_.private_key, true, 1, 4096);
      co_await write_bytes(raw, sealed(t, ping().encode()));
    };
    auto conn = co_await (accept_connection() && peer());
    EXPECT_EQ(conn->remote_key, alice_.public_key);
    EXPECT_TRUE(conn->pairing);
    EXPECT_TRUE((co_await conn->recv()) == ping());
  });
}

// A small data frame sent before authorization fails one receive with an error. The connection
// stays usable, and the ping sent after it still arrives.
TEST_F(ConnectionTest, DataBeforeAuthorizationIsRefusedAndDropped) {
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_pair(false);
    co_await a.send(data_record(1, 10));
    co_await a.send(ping());
    EXPECT_EQ(co_await failure_of(b.recv_control()), "application data before authorization");
    EXPECT_TRUE(std::holds_alternative<protocol::Control::Ping>(co_await b.recv_control()));
  });
}

TEST_F(ConnectionTest, OversizeFrameIsRefusedBeforeAnythingIsSpent) {
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_pair(false);
    // One byte over the largest record, and one byte over the largest data payload: each is
    // refused by send with its own message.
    EXPECT_EQ(co_await failure_of(a.send(chat_record(protocol::Frame::kMaxRecord + 1))),
              "record exceeds Noise maximum");
    EXPECT_EQ(co_await failure_of(a.send(data_record(0, protocol::Frame::kMaxPayload + 1))),
              "fragment too large");
    // Nothing reached the wire and no nonce was used: the next record opens.
    co_await a.send(ping());
    EXPECT_TRUE((co_await b.recv()) == ping());
  });
}

TEST_F(ConnectionTest, WriteTimeOutRefusesFurtherSends) {
  run([&]() -> asio::awaitable<void> {
    // A 100 ms write limit against the stalled peer. Full-size data records fill both 4096-byte
    // buffers until one write waits past the limit. The loop stops at the first failure and gives
    // up after 200 tries.
    auto stalled = co_await connect_to_stalled_peer(Limits{2s, 100ms});
    auto* conn = &stalled.connection;
    std::string failure = "no failure";
    for (int i = 0; i < 200 && failure == "no failure"; ++i) {
      failure = co_await failure_of(conn->send(data_record(3)));
    }
    EXPECT_EQ(failure, "socket write timed out");
    EXPECT_EQ(co_await failure_of(conn->send(ping())), "connection closed");
  });
}

// Closing from elsewhere ends a send that waits on a peer that stopped reading at
// once, long before the write limit.
TEST_F(ConnectionTest, CloseEndsASendWaitingOnThePeerAtOnce) {
  run([&]() -> asio::awaitable<void> {
    // A 20 s write limit, so a send ending well under 2 s can only have been ended by the close.
    auto stalled = co_await connect_to_stalled_peer(Limits{2s, 20s});
    auto* conn = &stalled.connection;
    asio::steady_timer timer(io_, 300ms);
    // The timer fires on one of the fixture threads while the send below waits on another.
    timer.async_wait([&conn](boost::system::error_code) { conn->close(); });
    const auto start = std::chrono::steady_clock::now();
    std::string failure = "no failure";
    while (failure == "no failure") failure = co_await failure_of(conn->send(data_record(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_NE(failure, "socket write timed out");
    EXPECT_EQ(co_await failure_of(conn->send(ping())), "connection closed");
  });
}

// The write limit bounds each record, not the time since the first one.
TEST_F(ConnectionTest, SteadyWritesNeverTimeOut) {
  run([&]() -> asio::awaitable<void> {
    // Eight records 25 ms apart take about 200 ms in all, over three times the 60 ms limit. Each
    // still completes, because each write is timed on its own.
    auto [a, b] = co_await open_pair(false, Limits{2s, 60ms});
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) {
      pause.expires_after(25ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await a.send(data_record(static_cast<std::uint8_t>(i)));
      EXPECT_TRUE((co_await b.recv()) == data_record(static_cast<std::uint8_t>(i)));
    }
  });
}

TEST_F(ConnectionTest, ReceiveTimeOutLosesNothing) {
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_pair(false);
    // The receive is abandoned after 20 ms with nothing. The ping then received whole shows the
    // cancelled receive consumed no bytes.
    auto nothing = co_await runtime::with_timeout(20ms, b.recv());
    EXPECT_FALSE(nothing.has_value());
    co_await a.send(ping());
    EXPECT_TRUE((co_await b.recv()) == ping());
  });
}

// The engine asks, without waiting, whether the peer already said something.
TEST_F(ConnectionTest, ResultWaitingSeesQueuedFramesErrorsAndTheEnd) {
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_pair(false);
    EXPECT_FALSE(b.result_waiting());
    co_await a.send(ping());
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Polls for up to about one second (200 × 5 ms) for the ping to reach b's queue.
    for (int i = 0; i < 200 && !b.result_waiting(); ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(b.result_waiting());
    EXPECT_TRUE((co_await b.recv()) == ping());
    EXPECT_FALSE(b.result_waiting());
    { Connection gone = std::move(a); }
    for (int i = 0; i < 200 && !b.result_waiting(); ++i) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(b.result_waiting());
    // The first receive reports how the stream ended; only after that does "connection closed"
    // follow.
    EXPECT_NE(co_await failure_of(b.recv()), "no failure");
    EXPECT_TRUE(b.result_waiting());  // every later receive fails at once
    EXPECT_EQ(co_await failure_of(b.recv()), "connection closed");
  });
}

// At shutdown the owner's state may release its connections only after the
// runtime has stopped; nothing may run or leak then.
TEST(ConnectionShutdown, ConnectionOutlivesItsStoppedRuntime) {
  // Runs one io_context on this thread for at most 5 s. Both ends connect, y sends a ping x never
  // takes, and y is destroyed when the coroutine ends. Then the loop is stopped before the kept
  // end is dropped, and the test passes if that neither hangs nor crashes.
  std::optional<Connection> kept;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const KeyPair a = keypair();
    const KeyPair b = keypair();
    auto dial = [&]() -> asio::awaitable<std::optional<Connection>> {
      tcp::socket s(io);
      co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_return co_await Connection::connect(std::move(s), a.private_key, true, false, kRoomy);
    };
    auto accept = [&]() -> asio::awaitable<std::optional<Connection>> {
      co_return co_await Connection::connect(co_await acceptor.async_accept(asio::use_awaitable),
                                             b.private_key, false, false, kRoomy);
    };
    auto both = [&]() -> asio::awaitable<void> {
      auto [x, y] = co_await (dial() && accept());
      kept = std::move(x);
      co_await y->send(ping());  // queued at the kept end, never taken
    };
    auto done = asio::co_spawn(io, both(), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    done.get();
    io.stop();
    kept.reset();  // posts its close to a runtime that will never run again
  }
  EXPECT_FALSE(kept.has_value());
}

TEST_F(ConnectionTest, DroppingClosesTheStreamEvenWithAFullQueue) {
  run([&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_pair(false);
    {
      // More records than the queue holds, none taken: the reader is parked
      // on the full queue when the connection goes.
      for (int i = 0; i < 40; ++i) co_await a.send(data_record(static_cast<std::uint8_t>(i), 1000));
      Connection gone = std::move(b);
    }
    // Dropping b closed the stream, so a's first receive fails with how it ended, and every later
    // one with "connection closed".
    const std::string failure = co_await failure_of(a.recv());
    EXPECT_NE(failure, "no failure");
    EXPECT_NE(failure, "connection closed");
    EXPECT_EQ(co_await failure_of(a.recv()), "connection closed");
  });
}

}  // namespace
}  // namespace transport
