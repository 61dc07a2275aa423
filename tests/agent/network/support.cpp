/*
 * Test support for the agent's network layer: helpers build an in-process agent with its own
 * store, data directory and optional listener, and several kinds of hand-made peers drive it over
 * loopback TCP. Agent wraps a state::State and a runtime; its listener and dial coroutines are
 * spawned onto the state's task set, and stop() must drain them before the destructor shuts the
 * runtime down. SilentClient, FullBacklog and Stranger use plain sockets to stall or break a
 * connection at a chosen point, with Stranger speaking the handshake by hand through
 * HandshakeBytes, while RawPeer uses the real transport::Connection. listener_counts reads the
 * kernel's socket table, and LogLines captures log output in memory so tests can search it.
 */
#include "network/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/network/dial.hpp"
#include "files/support.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"

namespace network_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Timing for agents under test: connect, reconnect, tick and resend are short so that retries and
// stalls show up within a test's wait.
state::Timing short_timing() {
  state::Timing t;
  t.handshake = 2s;
  t.write = 2s;
  t.connect = 500ms;
  t.reconnect = 50ms;
  // The peer's Hello and Ready keep the agent's own limits: a test's raw peer
  // answers from another runtime, which a busy machine can hold up longer than a
  // short limit. The tests of those limits shorten them themselves.
  t.commitment = 1s;
  t.decision = 2s;
  t.tick = 100ms;
  t.silence = 1s;
  t.resend = 750ms;
  return t;
}

// Draws fresh key pairs until the device id derived from the public key satisfies wanted; it never
// gives up, so the predicate must be satisfiable, and each try costs one key generation.
transport::KeyPair keypair_where(const std::function<bool(const std::string& id)>& wanted) {
  for (;;) {
    transport::KeyPair keys = transport::keypair();
    if (wanted(transport::device_id(keys.public_key))) return keys;
  }
}

// The device id must sort strictly before id in std::string order; an equal id is rejected.
transport::KeyPair keypair_below(const std::string& id) {
  return keypair_where([&](const std::string& other) { return other < id; });
}

// Mirror of keypair_below: the device id must sort strictly after id.
transport::KeyPair keypair_above(const std::string& id) {
  return keypair_where([&](const std::string& other) { return other > id; });
}

// done is tested again after every 5 ms sleep before the deadline is checked, so a condition that
// turns true during the last sleep still counts, and a limit of zero still tests done once.
bool eventually(const std::function<bool()>& done, Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

ListenerCounts listener_counts(uint16_t port) {
  // The kernel's IPv4 TCP table; the first getline skips its header row.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char wanted[16];
  // Local addresses appear as hex address:port with the port in four uppercase hex digits, so port
  // 8080 becomes ":1F90" and is matched as a suffix of the local field.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  struct Socket {
    std::string local, state, queues;
  };
  std::vector<Socket> sockets;
  std::string listener;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, remote;
    Socket s;
    // Columns in order: slot, local address, remote address, state, and tx_queue:rx_queue.
    fields >> slot >> s.local >> remote >> s.state >> s.queues;
    if (!s.local.ends_with(wanted)) continue;
    // State 0A is LISTEN; if several sockets listen on the port, the last one read wins.
    if (s.state == "0A") listener = s.local;
    sockets.push_back(std::move(s));
  }
  // A client bound to another address may have drawn the same port number for
  // its own end: only the listener's own address counts, unless it listens on
  // every address.
  const bool any_address = listener.starts_with("00000000:");
  ListenerCounts counts;
  // The rx_queue half after the colon is hex, so "00000000:00000003" gives 3 queued connections.
  for (const Socket& s : sockets) {
    if (!any_address && s.local != listener) continue;
    // A listener's receive queue is its accept queue.
    if (s.state == "0A")
      counts.queued = std::stoul(s.queues.substr(s.queues.find(':') + 1), nullptr, 16);
    // State 01 is ESTABLISHED; accepted connections carry the listener's local address and port,
    // so these are what this counts.
    if (s.state == "01") ++counts.established;
  }
  return counts;
}

// --- Agent ---

Agent::Agent(Options options)
    : data_dir_(options.data_dir ? *options.data_dir : dir_.path()),
      keys_(options.keys ? *options.keys : transport::keypair()),
      address_(options.address) {
  // The device id comes from the public key, so passing keys in Options fixes the agent's id.
  id_ = transport::device_id(keys_.public_key);
  device_ = {id_, options.name, "linux"};
  // Port 0 lets the kernel pick a free port; port_ is read before the state is built because it
  // goes in as tcp_port.
  if (options.listen) {
    listener_.emplace(runtime_.io(), tcp::endpoint(asio::ip::make_address(address_), 0));
    port_ = listener_->local_endpoint().port();
  }
  // Both directories must exist before the state is created; the seed helpers write transfer files
  // into spool.
  std::filesystem::create_directories(data_dir_ / "spool");
  std::filesystem::create_directories(data_dir_ / "downloads");
  state_ = state::State::create({
      .store = store::Store::open(data_dir_ / "tavorin.sqlite3", options.store),
      .device = device_,
      .private_key = keys_.private_key,
      .token = std::string(64, 'f'),
      .data_dir = data_dir_,
      .settings = {(data_dir_ / "downloads").string(), 1ull << 32},
      .http_port = 0,
      .tcp_port = port_,
      .registry = nullptr,
      .timing = options.timing,
  });
  store_closed_.watch(state_->store.watch(), "the agent's store");
  // Subscribes before any listener or reconnect task is started, so notices() can count events
  // those tasks raise.
  events_.emplace(state_->events.subscribe());
  if (options.listen) start_listener(std::move(options.accept));
  if (options.reconnect) start_reconnect();
}

// Order matters: tasks are stopped and awaited first, then the runtime is shut down with the
// store, and the event subscription is dropped before the state it came from.
Agent::~Agent() {
  stop();
  runtime_.shutdown(state_->store);
  events_.reset();
  state_.reset();
}

// Also usable on an agent built without listen, in which case the acceptor is created here; the
// acceptor is moved into the coroutine, so listener_ is empty afterwards and a second call binds a
// new port.
void Agent::start_listener(network::AcceptCall accept) {
  if (!listener_) {
    listener_.emplace(runtime_.io(), tcp::endpoint(asio::ip::make_address(address_), 0));
    port_ = listener_->local_endpoint().port();
  }
  // Parameters rather than captures: a coroutine's parameters are moved into its frame, whereas a
  // capturing lambda's captures would die with the temporary lambda before the coroutine ends.
  auto task = [](tcp::acceptor listener, std::shared_ptr<state::State> state,
                 network::AcceptCall accept) -> asio::awaitable<void> {
    co_await network::listen(std::move(listener), state, std::move(accept));
  };
  state_->tasks.spawn(executor(), task(std::move(*listener_), state_, std::move(accept)));
  listener_.reset();
}

void Agent::start_reconnect() {
  network::start_reconnect(executor(), state_);
}

// Runs once; the destructor calls it too. It blocks on the runtime until every spawned task has
// finished.
void Agent::stop() {
  if (stopped_) return;
  stopped_ = true;
  state_->tasks.stop();
  runtime_.run(state_->tasks.wait());
}

// Runs the dial to completion on this thread with no attempt id and returns the exception text, or
// an empty string on success.
std::string Agent::dial(const std::string& id, bool pairing) {
  try {
    run(network::dial(state_, id, pairing, std::nullopt));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The previous outcome is cleared before spawning so that dial_result() reads nullopt until this
// dial ends; the outcome object is shared with the task through detached_.
void Agent::dial_detached(const std::string& id, bool pairing, std::optional<std::string> attempt) {
  {
    std::lock_guard lock(detached_->mutex);
    detached_->error.reset();
  }
  auto task = [](std::shared_ptr<state::State> state, std::string id, bool pairing,
                 std::optional<std::string> attempt,
                 std::shared_ptr<DialOutcome> out) -> asio::awaitable<void> {
    std::string error;
    try {
      co_await network::dial(state, id, pairing, attempt);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(out->mutex);
    // Success stores an empty string, so a caller sees nullopt while running, "" on success and
    // the message on failure.
    out->error = error;
  };
  state_->tasks.spawn(executor(), task(state_, id, pairing, std::move(attempt), detached_));
}

std::optional<std::string> Agent::dial_result() const {
  std::lock_guard lock(detached_->mutex);
  return detached_->error;
}

void Agent::observe(const protocol::Device& device, std::vector<std::string> addresses,
                    uint16_t port) {
  // The sighting is stamped with the current time; insert_or_assign replaces any earlier sighting
  // of the same id.
  state::Observation seen{device, std::move(addresses), port, true, false, protocol::now_ms()};
  state_->observations.with_lock(
      [&](auto& map) { map.insert_or_assign(device.id, std::move(seen)); });
}

void Agent::observe(const std::string& id, std::vector<std::string> addresses, uint16_t port) {
  // Builds a placeholder name from the first eight characters of the id, e.g. "Device 0a1b2c3d";
  // substr keeps a shorter id whole.
  observe(protocol::Device{id, "Device " + id.substr(0, 8), "unknown"}, std::move(addresses), port);
}

// Returns a copy taken under the map's read lock, so it stays valid after the lock is released.
std::optional<state::Observation> Agent::observation(const std::string& id) const {
  return state_->observations.with_read([&](const auto& map) {
    auto it = map.find(id);
    return it == map.end() ? std::nullopt : std::optional<state::Observation>(it->second);
  });
}

std::optional<std::string> Agent::active_token(const std::string& id) const {
  return state_->active.with_read([&](const auto& map) {
    auto it = map.find(id);
    return it == map.end() ? std::nullopt : std::optional<std::string>(it->second.session);
  });
}

// Drains events without blocking: each notice adds one and a lagged event adds its missed count,
// whatever kind the missed events were. The first event of any other kind stops draining and
// returns the running total, which persists across calls.
std::size_t Agent::notices() {
  for (;;) {
    auto event = events_->try_recv();
    if (event.kind == runtime::BroadcastEvent::Kind::notice) {
      ++notices_;
    } else if (event.kind == runtime::BroadcastEvent::Kind::lagged) {
      notices_ += event.missed;
    } else {
      return notices_;
    }
  }
}

// Pins the device to the hex of key in the agent's store, with no network exchange.
void trust(Agent& agent, const protocol::Device& device, const std::vector<std::uint8_t>& key) {
  agent.store().pin(device, hex(key));
}

protocol::Transfer seed_upload(Agent& sender, const Agent& receiver, const std::string& name,
                               const std::string& content) {
  protocol::Transfer upload;
  upload.id = protocol::new_uuid();
  upload.peer_id = receiver.id();
  upload.direction = protocol::Direction::outgoing;
  upload.name = name;
  upload.size = content.size();
  upload.sha256 = files::test::sha256_of(content);
  upload.status = protocol::TransferStatus::awaiting_accept;
  upload.created_at = protocol::now_ms();
  // The snapshot first, as an upload writes it: a flush that finds the record
  // without its snapshot fails the transfer for a lost source.
  files::test::write_file(sender.data_dir() / "spool" / (upload.id + ".send"), content);
  // Reserved after the snapshot exists, matching the order above.
  sender.store().reserve(upload);
  return upload;
}

// The fixed id and creation time mean one such transfer per receiver store; the empty .part file
// stands for a download that has received no bytes yet.
protocol::Transfer seed_accepted(Agent& receiver, const std::string& peer_id,
                                 const std::string& content) {
  protocol::Transfer t;
  t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  t.peer_id = peer_id;
  t.direction = protocol::Direction::incoming;
  t.name = "film.mkv";
  t.size = content.size();
  t.sha256 = files::test::sha256_of(content);
  t.status = protocol::TransferStatus::transferring;
  t.created_at = 1'700'000'000'000;
  receiver.store().reserve(t);
  files::test::write_file(receiver.data_dir() / "spool" / (t.id + ".part"), "");
  return t;
}

// Only tavorin::Error is turned into a message; any other exception propagates to the test.
std::optional<std::string> act(Agent& agent, const std::string& id, const std::string& action) {
  try {
    agent.run(agent.state().transfer_action(id, action));
  } catch (const tavorin::Error& e) {
    return e.message();
  }
  return std::nullopt;
}

// Each side pins the other's key, so the two trust each other without pairing over the network.
void pair_directly(Agent& a, Agent& b) {
  trust(a, b.device(), b.keys().public_key);
  trust(b, a.device(), a.keys().public_key);
}

// --- Plain sockets ---

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

// Binding to source first makes the agent see the connection come from that address; if inet_pton
// rejects source, the loopback address stays. connected_ is false if bind or connect fails.
SilentClient::SilentClient(uint16_t port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopback(0);
  ::inet_pton(AF_INET, source, &from.sin_addr);
  const sockaddr_in address = loopback(port);
  connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
               ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// fd_ becomes -1, so a second call does nothing.
void SilentClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns the bytes read once the peer closes or a read fails, or -1 when a single wait passes
// limit; limit applies to each wait, not to the whole call.
int SilentClient::read_until_closed(Millis limit) {
  int total = 0;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    char buffer[256];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += static_cast<int>(n);
  }
}

FullBacklog::FullBacklog() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 0);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  // getsockname reports the port the kernel chose for the bind to port 0.
  port_ = ntohs(address.sin_port);
  // Connect until an attempt hangs: the queue is full from then on.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so connect returns at once; waiting for writability shows whether the
    // connection completed within 200 ms.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    clients_.push_back(client);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{client, POLLOUT, 0};
    // A zero result marks the first stuck attempt; that client stays in clients_ with the others
    // until the destructor, keeping the queue full. At most 16 attempts are made.
    if (::poll(&p, 1, 200) == 0) break;
  }
}

FullBacklog::~FullBacklog() {
  for (int fd : clients_) ::close(fd);
  ::close(listener_);
}

// --- Handshakes by hand ---

namespace {

constexpr std::uint8_t kMagic[8] = {'T', 'A', 'V', 'O', 'R', 'I', 'N', '1'};

// Prefixes a two-byte big-endian length, e.g. a 300-byte body gets 0x01 0x2C; the length must fit
// in 16 bits.
std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(2 + body.size());
  out[0] = static_cast<std::uint8_t>(body.size() >> 8);
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

}  // namespace

// A nine-byte preamble, the eight-byte magic plus a pairing flag, is handed to the handshake state
// and sent in clear by opening().
HandshakeBytes::HandshakeBytes(const transport::KeyPair& keys, bool pairing) {
  std::copy(std::begin(kMagic), std::end(kMagic), preamble_);
  preamble_[8] = pairing ? 1 : 0;
  handshake_ =
      std::make_unique<transport::noise::HandshakeState>(true, preamble_, keys.private_key);
}

HandshakeBytes::~HandshakeBytes() = default;

// The preamble followed by the length-prefixed first handshake message with an empty payload.
std::vector<std::uint8_t> HandshakeBytes::opening() {
  std::vector<std::uint8_t> out(std::begin(preamble_), std::end(preamble_));
  const auto first = with_length(handshake_->write_message({}));
  out.insert(out.end(), first.begin(), first.end());
  return out;
}

// Reads the responder's reply, writes the third message, and keeps the handshake hash as
// transcript_ and only the sending cipher; record() needs this to have run first.
std::vector<std::uint8_t> HandshakeBytes::answer(std::span<const std::uint8_t> second) {
  handshake_->read_message(second);
  auto third = with_length(handshake_->write_message({}));
  const auto& hash = handshake_->handshake_hash();
  transcript_.assign(hash.begin(), hash.end());
  sender_.emplace(std::move(handshake_->into_transport().send));
  return third;
}

// Encodes the frame, seals it with empty associated data into a buffer kTagLen bytes longer for
// the tag, then length-prefixes the result.
std::vector<std::uint8_t> HandshakeBytes::record(const protocol::Control& control) {
  const std::vector<std::uint8_t> plain = protocol::Frame{control}.encode();
  std::vector<std::uint8_t> sealed(plain.size() + transport::noise::kTagLen);
  sender_->encrypt_with_ad({}, plain, sealed.data());
  return with_length(sealed);
}

Stranger::Stranger(uint16_t port, const char* source, Step step, transport::KeyPair keys,
                   Millis round_trip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = loopback(0);
  ::inet_pton(AF_INET, source, &from.sin_addr);
  const sockaddr_in address = loopback(port);
  // If bind or connect fails, no step runs.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return;
  try {
    reached_ = go(step, keys, round_trip);
  } catch (const std::exception&) {
    reached_ = false;
  }
}

Stranger::~Stranger() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks the connection in order and returns true once the asked-for step is done; a false means a
// send or receive failed earlier.
bool Stranger::go(Step step, const transport::KeyPair& keys, Millis round_trip) {
  using enum Step;
  if (step == connected) return true;
  // The pairing flag is set only for the steps that go on to Hello, Commit and Open.
  const bool pairing = step == hello || step == committed || step == listed;
  HandshakeBytes handshake(keys, pairing);
  const std::vector<std::uint8_t> opening = handshake.opening();
  // The preamble is nine bytes, so ten bytes are the preamble plus the first byte of the length
  // prefix, leaving the message incomplete.
  if (step == spoke) return send({opening.begin(), opening.begin() + 10});
  if (!send(opening)) return false;
  const auto second = receive();
  if (!second) return false;
  if (step == opened) return true;
  // round_trip delays each reply to imitate a slow peer.
  std::this_thread::sleep_for(round_trip);
  if (!send(handshake.answer(*second))) return false;
  const protocol::Device device{transport::device_id(keys.public_key), "stranger", "linux"};
  // A device sends its Hello as soon as the handshake is done.
  if (step == ready && !send(handshake.record(protocol::Control::Hello{device}))) return false;
  if (!receive()) return false;  // the agent's Hello
  if (step == secured) return true;
  std::this_thread::sleep_for(round_trip);
  // The ready step finishes with Ready carrying the hex transcript instead of pairing.
  if (step == ready)
    return send(handshake.record(protocol::Control::Ready{hex(handshake.transcript())}));
  // On the pairing steps Hello is sent only after the agent's Hello has arrived.
  if (!send(handshake.record(protocol::Control::Hello{device})) || !receive()) return false;
  if (step == hello) return true;
  std::this_thread::sleep_for(round_trip);
  // A fresh private key serves as random nonce bytes; Commit binds it to the transcript and Open
  // reveals it afterwards.
  const std::vector<std::uint8_t> nonce = transport::keypair().private_key;
  const protocol::Control commit =
      protocol::Control::Commit{transport::commitment(handshake.transcript(), true, nonce)};
  if (!send(handshake.record(commit)) || !receive()) return false;  // the agent's nonce
  if (step == committed) return true;
  std::this_thread::sleep_for(round_trip);
  return send(handshake.record(protocol::Control::Open{hex(nonce)}));
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial send
// also counts as failure.
bool Stranger::send(const std::vector<std::uint8_t>& bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Reads one length-prefixed record without decrypting it, waiting up to 2 s for each chunk; a
// timeout, a close or an error gives nullopt.
std::optional<std::vector<std::uint8_t>> Stranger::receive() {
  auto read_exact = [&](std::uint8_t* into, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return false;
      const ssize_t n = ::read(fd_, into + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint8_t length[2];
  if (!read_exact(length, 2)) return std::nullopt;
  std::vector<std::uint8_t> body((std::size_t{length[0]} << 8) | length[1]);
  if (!read_exact(body.data(), body.size())) return std::nullopt;
  return body;
}

// True once a read reports end of stream or an error; any data that arrives is discarded, and
// false means limit passed first.
bool Stranger::closes(Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    if (::read(fd_, buffer, sizeof buffer) <= 0) return true;
  }
}

// --- RawPeer ---

RawPeer::RawPeer(transport::KeyPair keys, std::string name) : keys_(std::move(keys)) {
  id_ = transport::device_id(keys_.public_key);
  device_ = {id_, std::move(name), "linux"};
}

// The connection and acceptor use the runtime's I/O, so both go before the runtime is shut down.
RawPeer::~RawPeer() {
  connection_.reset();
  acceptor_.reset();
  runtime_.shutdown();
}

// Connects as initiator with 2 s limits, optionally from source; returns the error text, or
// nullopt after replacing any previous connection.
std::optional<std::string> RawPeer::dial(uint16_t port, bool pairing, const char* source) {
  auto task = [&]() -> asio::awaitable<transport::Connection> {
    tcp::socket socket(runtime_.executor());
    if (source) {
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    }
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    co_return co_await transport::Connection::connect(std::move(socket), keys_.private_key, true,
                                                      pairing, {2s, 2s});
  };
  try {
    connection_.emplace(runtime_.run(runtime::test::task(task)));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

uint16_t RawPeer::listen() {
  acceptor_.emplace(runtime_.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor_->local_endpoint().port();
}

// limit covers only the TCP accept; the handshake afterwards has its own 2 s limits, and its
// failures are not caught here.
bool RawPeer::accept(Millis limit) {
  auto task = [&]() -> asio::awaitable<std::optional<transport::Connection>> {
    auto socket =
        co_await runtime::with_timeout(limit, acceptor_->async_accept(asio::use_awaitable));
    if (!socket) co_return std::nullopt;
    co_return co_await transport::Connection::connect(std::move(*socket), keys_.private_key, false,
                                                      false, {2s, 2s});
  };
  auto connection = runtime_.run(runtime::test::task(task));
  if (!connection) return false;
  connection_.emplace(std::move(*connection));
  return true;
}

void RawPeer::send(const protocol::Frame& frame) {
  runtime_.run(connection_->send(frame));
}

// Three outcomes: frame set; error set when recv throws; both empty when limit passes first.
RawPeer::Received RawPeer::receive(Millis limit) {
  auto task = [&]() -> asio::awaitable<Received> {
    Received out;
    try {
      auto frame = co_await runtime::with_timeout(limit, connection_->recv());
      if (frame) out.frame = std::move(*frame);
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    co_return out;
  };
  return runtime_.run(runtime::test::task(task));
}

// ADD_FAILURE records a non-fatal failure, so the test continues and sees nullopt.
std::optional<protocol::Control> RawPeer::receive_control(Millis limit) {
  Received got = receive(limit);
  if (!got.frame) {
    ADD_FAILURE() << "no control record: " << got.error.value_or("timed out");
    return std::nullopt;
  }
  auto* control = std::get_if<protocol::Control>(&*got.frame);
  if (!control) {
    ADD_FAILURE() << "a data record instead of a control record";
    return std::nullopt;
  }
  return *control;
}

// Closed means recv reported an error; a mere timeout does not count.
bool RawPeer::closes(Millis limit) {
  Received got = receive(limit);
  return !got.frame && got.error.has_value();
}

// Receives in 100 ms slices, skipping frames that are not the matching ChatAck; any error ends the
// wait with false.
bool RawPeer::acknowledged(const std::string& id, Millis limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    const auto got = receive(100ms);
    if (got.error) return false;
    const auto* control = got.frame ? std::get_if<protocol::Control>(&*got.frame) : nullptr;
    const auto* ack = control ? std::get_if<protocol::Control::ChatAck>(control) : nullptr;
    if (ack && ack->id == id) return true;
  }
  return false;
}

// Frames that arrive are discarded and the wait continues with the time left; only an error counts
// as ending.
bool RawPeer::ends(Millis limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
    if (left <= Millis(0)) return false;
    Received got = receive(left);
    if (got.error) return true;
    if (got.timed_out()) return false;
  }
}

bool RawPeer::stays(Millis limit) {
  return !ends(limit);
}

// ASSERT_TRUE returns from this function only, so the calling test keeps running unless it checks
// for a fatal failure.
void RawPeer::establish() {
  hello();
  auto their_hello = receive_control();
  ASSERT_TRUE(their_hello && std::holds_alternative<protocol::Control::Hello>(*their_hello));
  ready();
  auto their_ready = receive_control();
  ASSERT_TRUE(their_ready && std::holds_alternative<protocol::Control::Ready>(*their_ready));
}

// Hex of this connection's handshake hash.
std::string RawPeer::token() const {
  return hex(connection_->handshake_hash);
}

void RawPeer::close() {
  connection_.reset();
}

// --- LogLines ---

namespace {

// Drops the date and forwards each line to the callback; nothing is buffered, so flush has nothing
// to do.
class MemorySink final : public logging::Sink {
 public:
  using Write = std::function<void(std::string_view)>;
  explicit MemorySink(Write write) : write_(std::move(write)) {}
  void write(std::chrono::sys_days, std::string_view line) override { write_(line); }
  void flush() override {}

 private:
  Write write_;
};

}  // namespace

LogLines::LogLines(const char* filter) {
  logging::Options options;
  options.filter = *logging::Filter::parse(filter);
  // The sink holds its own copy of the shared pointer, so the lines and mutex stay alive as long
  // as logging can still write.
  options.sink = std::make_unique<MemorySink>([shared = shared_](std::string_view line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.emplace_back(line);
  });
  // Logging writes to this sink until guard_ is reset.
  guard_.emplace(logging::start(std::move(options)));
}

LogLines::~LogLines() {
  guard_.reset();
}

// A line matches when it contains every part, in any order; an empty list matches every line.
std::vector<std::string> LogLines::matching(std::initializer_list<std::string_view> parts) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<std::string> out;
  for (const auto& line : shared_->lines) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

}  // namespace network_test
