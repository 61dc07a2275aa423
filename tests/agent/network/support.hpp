#pragma once
// Test support for the peer network, shared by every test that needs agents
// talking to each other or to a scripted peer:
// - `Agent`: an in-process agent on a temporary data directory with its own
//   multi-threaded runtime, its peer listener on 127.0.0.1:0 and short timing;
// - `RawPeer`: a scripted peer on transport::Connection, with a key pair the
//   test picks, that dials an agent or is dialled by one, sends any frame in
//   any order and reports what came back, or a close without a record;
// - `Stranger`: a plain-socket client stopped at a step of the handshake, the
//   Noise part written by hand (`HandshakeBytes`);
// - `pair_directly`: trust pinned both ways without a pairing;
// - `LogLines`: the agent log captured in memory.
// Traffic stays on 127.0.0.0/8.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "agent/log/logging.hpp"
#include "agent/network/listen.hpp"
#include "agent/state/state.hpp"
#include "main/temp_dir.hpp"
#include "protocol/frame.hpp"
#include "runtime/support.hpp"
#include "transport/connection.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"
#include "transport/noise.hpp"

namespace network_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The product's waits cut to what a test can afford.
state::Timing short_timing();

// A fresh key pair whose device id satisfies `wanted` (drawn until it does),
// e.g. to get a peer whose id sorts before or after an agent's.
transport::KeyPair keypair_where(const std::function<bool(const std::string& id)>& wanted);
transport::KeyPair keypair_below(const std::string& id);
transport::KeyPair keypair_above(const std::string& id);

using transport::crypto::hex;

// Polls `done` until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& done, Millis limit = 5s);

// The kernel's view of the IPv4 listener on `port` in this network namespace:
// connections it completed that the agent has not taken off its queue yet, and
// all connections established to it, taken or not.
struct ListenerCounts {
  std::size_t queued = 0;
  std::size_t established = 0;
  std::size_t taken() const { return established - queued; }
};
ListenerCounts listener_counts(uint16_t port);

class Agent {
 public:
  struct Options {
    Options(std::string name = "agent", std::optional<transport::KeyPair> keys = std::nullopt)
        : name(std::move(name)), keys(std::move(keys)) {}
    std::string name;
    std::optional<transport::KeyPair> keys;  // a fresh pair when absent
    state::Timing timing = short_timing();
    bool listen = true;  // bind `address`:0 and run the accept loop
    std::string address = "127.0.0.1";
    bool reconnect = false;      // run the reconnect loop
    network::AcceptCall accept;  // the accept loop's accept4, when a test replaces it
    // An existing folder to use as the data directory (a filesystem the test
    // mounted), instead of a fresh temporary one.
    std::optional<std::filesystem::path> data_dir;
    store::Options store;  // the product's waits unless a test shortens them
  };

  Agent() : Agent(Options{}) {}
  explicit Agent(Options options);
  explicit Agent(std::string name) : Agent(Options(std::move(name))) {}
  // Stops the peer tasks and waits for them, then the runtime.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts what `Options` did not: the accept loop, the reconnect loop.
  void start_listener(network::AcceptCall accept = {});
  void start_reconnect();
  // Stops the task group and waits until every peer task has ended.
  void stop();

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.run(std::move(task));
  }
  boost::asio::any_io_executor executor() { return runtime_.executor(); }

  // The dial as its callers run it; the error's message, empty on success.
  std::string dial(const std::string& id, bool pairing = false);
  // Runs the dial detached in the task group; its outcome lands in `dial_result`.
  // A pairing dial passes the attempt id its grant was recorded with.
  void dial_detached(const std::string& id, bool pairing = false,
                     std::optional<std::string> attempt = std::nullopt);
  std::optional<std::string> dial_result() const;

  // Records an observation of `device` at `addresses`:`port`.
  void observe(const protocol::Device& device, std::vector<std::string> addresses, uint16_t port);
  void observe(const std::string& id, std::vector<std::string> addresses, uint16_t port);
  std::optional<state::Observation> observation(const std::string& id) const;

  // The registered session token of a device, if any.
  std::optional<std::string> active_token(const std::string& id) const;
  // Change notices seen since the agent was made.
  std::size_t notices();

  const transport::KeyPair& keys() const { return keys_; }
  const std::string& id() const { return id_; }
  const protocol::Device& device() const { return device_; }
  std::string key_hex() const { return hex(keys_.public_key); }
  uint16_t port() const { return port_; }
  state::State& state() { return *state_; }
  std::shared_ptr<state::State> shared() { return state_; }
  store::Store& store() { return state_->store; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  TempDir dir_{"tavorin-net"};
  std::filesystem::path data_dir_;
  runtime::test::ExpectGone store_closed_;
  runtime::test::Runtime runtime_;
  transport::KeyPair keys_;
  std::string id_;
  protocol::Device device_;
  std::shared_ptr<state::State> state_;
  std::string address_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  uint16_t port_ = 0;
  std::optional<runtime::Broadcast::Receiver> events_;
  std::size_t notices_ = 0;
  struct DialOutcome {
    std::mutex mutex;
    std::optional<std::string> error;
  };
  std::shared_ptr<DialOutcome> detached_ = std::make_shared<DialOutcome>();
  bool stopped_ = false;
};

// A plain TCP client of 127.0.0.1:`port` that sends nothing.
class SilentClient {
 public:
  // From `source`, any loopback address.
  explicit SilentClient(uint16_t port, const char* source = "127.0.0.1");
  ~SilentClient() { close(); }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
  void close();
  bool connected() const { return connected_; }
  // Bytes read until the other end closed (0 for a bare close), or -1 when it
  // stayed open for `limit`.
  int read_until_closed(Millis limit);

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A listener on 127.0.0.1 whose accept queue is full: a further connection
// attempt gets no answer at all, as from a host that drops it.
class FullBacklog {
 public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> clients_;
  uint16_t port_ = 0;
};
// The initiator's half of the handshake and its records, written by hand for
// clients that run no runtime (a flood thread, a stranger stopped at a step).
class HandshakeBytes {
 public:
  explicit HandshakeBytes(const transport::KeyPair& keys, bool pairing = false);
  ~HandshakeBytes();
  HandshakeBytes(const HandshakeBytes&) = delete;
  HandshakeBytes& operator=(const HandshakeBytes&) = delete;
  // The preamble and the first handshake message, its length included.
  std::vector<std::uint8_t> opening();
  // Takes the agent's second message (without its length) and returns the
  // third, its length included. Throws when the message does not verify.
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> second);
  // One record (its length included) carrying `control`; only after `answer`.
  std::vector<std::uint8_t> record(const protocol::Control& control);
  // The handshake hash; only after `answer`.
  const std::vector<std::uint8_t>& transcript() const { return transcript_; }

 private:
  std::uint8_t preamble_[9];
  std::vector<std::uint8_t> transcript_;
  std::unique_ptr<transport::noise::HandshakeState> handshake_;
  std::optional<transport::noise::CipherState> sender_;
};

// A client of 127.0.0.1:`port` from `source` that goes only as far as a party
// without a credential can, then stays silent. With a paired device's keys it
// is that device's connection: idle once secured, or on to its Ready. Each
// answer to the agent waits `round_trip` first, as over a slow link.
class Stranger {
 public:
  enum class Step {
    connected,  // nothing sent
    spoke,      // the preamble and a part of the first handshake message
    opened,     // the first handshake message whole; the agent answered it
    secured,    // the Noise handshake done; the agent sent its Hello
    hello,      // asked to pair and sent a Hello; the agent sent its commitment
    committed,  // sent a commitment as well; the agent opened its nonce
    listed,     // opened its own nonce: the agent lists the pairing request
    ready,      // a paired device only: sent its Hello and then its Ready
  };
  Stranger(uint16_t port, const char* source, Step step,
           transport::KeyPair keys = transport::keypair(), Millis round_trip = 0ms);
  ~Stranger();
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  // Whether it got as far as its step: each answer of the agent within 2 s.
  bool reached() const { return reached_; }
  // True when the agent closes the connection within `limit`; whatever the
  // agent sent meanwhile is skipped.
  bool closes(Millis limit);

 private:
  bool send(const std::vector<std::uint8_t>& bytes);
  // The agent's next record or handshake message (without its length).
  std::optional<std::vector<std::uint8_t>> receive();
  bool go(Step step, const transport::KeyPair& keys, Millis round_trip);

  int fd_ = -1;
  bool reached_ = false;
};

// An upload as it leaves the sender's upload endpoint: an outgoing transfer
// awaiting the receiver's accept, its snapshot in the sender's spool.
protocol::Transfer seed_upload(Agent& sender, const Agent& receiver, const std::string& name,
                               const std::string& content);

// An incoming transfer from `peer_id` as its accept leaves it: "film.mkv"
// with the size and digest of `content`, stored, its partial file empty.
protocol::Transfer seed_accepted(Agent& receiver, const std::string& peer_id,
                                 const std::string& content);
// Runs a transfer action; its error's message, nothing when it succeeded.
std::optional<std::string> act(Agent& agent, const std::string& id, const std::string& action);

// Pins each side's key in the other's store, as a finished pairing would.
void pair_directly(Agent& a, Agent& b);
void trust(Agent& agent, const protocol::Device& device, const std::vector<std::uint8_t>& key);

class RawPeer {
 public:
  explicit RawPeer(transport::KeyPair keys = transport::keypair(), std::string name = "raw peer");
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const std::string& id() const { return id_; }
  const transport::KeyPair& keys() const { return keys_; }
  // The device a well-behaved peer announces.
  const protocol::Device& device() const { return device_; }

  // Dials 127.0.0.1:`port` (from `source`, a loopback address, when given) and
  // runs the handshake as initiator; the handshake's error text, or nothing on
  // success.
  std::optional<std::string> dial(uint16_t port, bool pairing = false,
                                  const char* source = nullptr);
  // Listens on 127.0.0.1 (ephemeral port) for an agent's dial.
  uint16_t listen();
  // Waits for the dial and runs the handshake as responder; false on timeout.
  bool accept(Millis limit = 5s);

  void send(const protocol::Frame& frame);
  void send(const protocol::Control& control) { send(protocol::Frame{control}); }
  void hello() { send(protocol::Control{protocol::Control::Hello{device_}}); }
  void ready() { send(protocol::Control{protocol::Control::Ready{token()}}); }

  // What came back within `limit`: a frame, or the error that ended the
  // connection ("connection closed", an I/O error), or nothing yet.
  struct Received {
    std::optional<protocol::Frame> frame;
    std::optional<std::string> error;
    bool timed_out() const { return !frame && !error; }
  };
  Received receive(Millis limit = 2s);
  // The next frame's control record, failing the test when it is anything else.
  std::optional<protocol::Control> receive_control(Millis limit = 2s);
  // True when the connection ends within `limit` without another record.
  bool closes(Millis limit = 3s);
  // Once a session runs, its engine keeps sending (pings, flushes): true when
  // the connection ends within `limit`, whatever records came before.
  bool ends(Millis limit = 3s);
  // True when the connection is still open after `limit`, records or not.
  bool stays(Millis limit);
  // Reads records until the chat `id` is acknowledged: false when the
  // connection ends or `limit` passes first.
  bool acknowledged(const std::string& id, Millis limit = 5s);

  // Hello exchange, then Ready exchange: a session the agent registers.
  void establish();

  // The session token of the connection (hex of the handshake hash).
  std::string token() const;
  void close();

 private:
  runtime::test::Runtime runtime_{2};
  transport::KeyPair keys_;
  std::string id_;
  protocol::Device device_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<transport::Connection> connection_;
};

// The agent log in memory, from construction to destruction (one at a time).
class LogLines {
 public:
  explicit LogLines(const char* filter = "tavorin_agent=debug");
  ~LogLines();
  // Stops the log as the agent's end does: pending summed lines are written.
  void stop() { guard_.reset(); }
  // Lines so far that contain every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<logging::Guard> guard_;
};

}  // namespace network_test
