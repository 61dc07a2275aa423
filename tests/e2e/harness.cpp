/*
 * Test-side control of agent processes: each Agent launches a child, reads its ready line for the
 * HTTP and TCP ports, fetches a session token and its device ID, then opens a Notices WebSocket
 * whose reader thread counts incoming messages. Every API call goes through Agent::request, a
 * fresh blocking HTTP/1.1 connection per call, which on failure adds whether the process is still
 * alive and the tail of its output. wait_for re-checks a predicate each time a notice arrives or
 * 250 ms pass. kill, stop and a successful wait_exit each drop the notice stream before letting go
 * of the child.
 */
#include "harness.hpp"

#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/files/digest.hpp"
#include "main/agent_child.hpp"

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bounds every blocking read and write of a test client: a hung agent fails
// the test instead of hanging it.
void bound_waits(tcp::socket& socket) {
  // Both socket timeouts are 120 s, so a blocking read or write that gets no progress for that
  // long fails with an error, which Beast's throwing calls turn into an exception.
  const timeval limit{120, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

std::uint16_t number_after(const std::string& line, const std::string& prefix) {
  const auto at = line.find(prefix);
  if (at == std::string::npos) throw std::runtime_error("unexpected ready line: " + line);
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + prefix.size())));
}

}  // namespace

// Any exception while parsing the body as JSON yields an empty string, so callers can compare the
// result with a message without first checking the body.
std::string Reply::error() const {
  try {
    return member(json(), "error").text;
  } catch (const std::exception&) {
    return "";
  }
}

// An absent key, or a value with no members, returns a function-static null that lives for the
// whole program, so lookups can be chained without checks; with duplicate keys the first one wins.
const protocol::json::Value& member(const protocol::json::Value& object, std::string_view key) {
  static const protocol::json::Value null;
  for (const auto& m : object.members)
    if (m.key == key) return m.value;
  return null;
}

// The reply is returned whatever its status code; only connect, write or read failures throw.
// body_limit(none) lifts Beast's default body cap so multi-megabyte downloads can be read. A
// shutdown error is ignored because the response is already complete.
Reply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(loopback(port));
  bound_waits(socket);
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return {static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
}

// Each stream owns its own io_context, so its reader thread shares no event loop with any other
// client.
struct Notices::Stream {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
};

// The handshake sends an Origin matching the host and passes the token as the second subprotocol
// entry after "tavorin".
Notices::Notices(std::uint16_t port, const std::string& token)
    : stream_(std::make_unique<Stream>()) {
  auto& ws = stream_->ws;
  ws.next_layer().connect(loopback(port));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
    r.set(bhttp::field::origin, "http://" + host);
    r.set(bhttp::field::sec_websocket_protocol, "tavorin, " + token);
  }));
  ws.handshake(host, "/api/v1/ws");
  // Message contents are thrown away: only the count matters. The first read error sets ended_ and
  // ends the loop, and each change is signalled under the mutex so waiters never miss it.
  reader_ = std::thread([this] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      stream_->ws.read(buffer, ec);
      buffer.clear();
      std::lock_guard lock(mutex_);
      if (ec)
        ended_ = true;
      else
        ++seen_;
      changed_.notify_all();
    }
  });
}

// Shutting down the raw socket makes the blocked read fail, which sets ended_ and ends the loop,
// so join returns.
Notices::~Notices() {
  // Ends the reader's blocking read without touching the stream from this thread.
  ::shutdown(stream_->ws.next_layer().native_handle(), SHUT_RDWR);
  reader_.join();
}

std::uint64_t Notices::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Returns on a new notice past `after`, on the stream's end, or on timeout, without saying which;
// callers re-check their own condition.
void Notices::wait_past(std::uint64_t after, Millis limit) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return seen_ > after || ended_; });
}

bool Notices::wait_end(Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

// The data directory is root/name, while all agents under one root share root/web unless a web
// directory is given.
Agent::Agent(std::filesystem::path root, std::string name, Launch launch)
    : data_(root / name), name_(std::move(name)), launch_(std::move(launch)) {
  if (launch_.binary.empty()) launch_.binary = TAVORIN_AGENT_BINARY;
  if (launch_.web_dir.empty()) launch_.web_dir = root / "web";
  std::filesystem::create_directories(data_);
  std::filesystem::create_directories(launch_.web_dir);
}

Agent::~Agent() {
  notices_.reset();
}

// TCP port 0 lets the agent choose; the real ports come only from the ready line. The session
// request carries no token, since it is how the token is obtained, and the Notices stream needs
// that token, so it opens last.
void Agent::start(std::vector<std::string> extra) {
  std::vector<std::string> args{"--data-dir",
                                data_.string(),
                                "--no-mdns",
                                "--http-port",
                                std::to_string(launch_.http_port),
                                "--tcp-port",
                                "0",
                                "--name",
                                name_,
                                "--web-dir",
                                launch_.web_dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  child_ = std::make_unique<AgentChild>(std::move(args), "", launch_.binary);
  const auto line = child_->ready_line(60s);
  if (!line) throw std::runtime_error(name_ + " did not start: " + child_->err());
  http_port_ = number_after(*line, "http://127.0.0.1:");
  tcp_port_ = number_after(*line, "(TCP ");
  const Reply session = request(
      "GET", "/api/v1/session",
      {{"Host", "127.0.0.1:" + std::to_string(http_port_)}, {"Sec-Fetch-Site", "same-origin"}}, "");
  token_ = member(session.json(), "token").text;
  id_ = member(get("/api/v1/device").json(), "id").text;
  notices_ = std::make_unique<Notices>(http_port_, token_);
}

// The exit status is not checked: a killed process has no clean status to report.
void Agent::kill() {
  notices_.reset();
  child_->signal(SIGKILL);
  child_->wait(30s);
  child_.reset();
}

// stderr is read before child_ is reset, because the reset destroys what err() reads; any nonzero
// or missing status throws with that text.
void Agent::stop() {
  notices_.reset();
  child_->signal(SIGTERM);
  const auto status = child_->wait(60s);
  const std::string err = child_->err();
  child_.reset();
  if (!status || *status != 0) throw std::runtime_error(name_ + " did not stop cleanly: " + err);
}

// On timeout the child and the stream are kept, so the caller may wait again or kill it.
std::optional<int> Agent::wait_exit(Millis limit) {
  const auto status = child_->wait(limit);
  if (status) {
    notices_.reset();
    child_.reset();
  }
  return status;
}

bool Agent::stream_ends(Millis limit) const {
  return notices_ && notices_->wait_end(limit);
}

std::string Agent::peer_arg(std::uint16_t port) const {
  return id_ + "@127.0.0.1:" + std::to_string(port);
}

namespace {

// Keeps the last `count` characters: a 10-character text with count 4 gives substr(6); a shorter
// text comes back whole.
std::string last(const std::string& text, std::size_t count) {
  return text.substr(text.size() > count ? text.size() - count : 0);
}

}  // namespace

// A request that fails because the agent's process has gone says so, with the
// agent's last words: "connection refused" alone does not tell a crash from a
// listener that stopped answering.
Reply Agent::request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string body) const {
  try {
    return http_request(http_port_, method, target, headers, std::move(body));
  } catch (const std::exception& e) {
    std::string what = name_ + ": " + method + " " + target + ": " + e.what();
    if (!child_) throw std::runtime_error(what + " (not running)");
    // A zero wait only polls; a negative status means the process was ended by a signal.
    if (const auto status = child_->wait(0ms)) {
      what += std::string("\n(the agent had ") +
              (*status < 0 ? "been killed by a signal"
                           : "ended with status " + std::to_string(*status)) +
              "; the end of its standard error:\n" + last(child_->err(), 4000) +
              "\nthe end of its logs:\n" + last(logs_of(data_), 4000) + ")";
    } else {
      what += " (the agent still runs)";
    }
    throw std::runtime_error(what);
  }
}

Reply Agent::get(const std::string& target) const {
  const std::string host = "127.0.0.1:" + std::to_string(http_port_);
  return request("GET", target, {{"Host", host}, {"Origin", "http://" + host}}, "");
}

// Unlike get, this adds the token header, and a Content-Type only when there is a body.
Reply Agent::send(const std::string& method, const std::string& target, std::string json) const {
  const std::string host = "127.0.0.1:" + std::to_string(http_port_);
  std::vector<std::pair<std::string, std::string>> headers{
      {"Host", host}, {"Origin", "http://" + host}, {"X-Tavorin-Token", token_}};
  if (!json.empty()) headers.emplace_back("Content-Type", "application/json");
  return request(method, target, headers, std::move(json));
}

Reply Agent::upload(const std::string& peer_id, const std::string& filename,
                    const std::string& content) const {
  const std::string host = "127.0.0.1:" + std::to_string(http_port_);
  const std::string boundary = "----tavorin-e2e-boundary-7d1f";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  return request("POST", "/api/v1/transfers?peer_id=" + peer_id,
                 {{"Host", host},
                  {"Origin", "http://" + host},
                  {"X-Tavorin-Token", token_},
                  {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                 std::move(body));
}

// A non-200 reply throws instead of returning an empty list, so a failing call inside a wait_for
// predicate ends the wait with an exception.
std::vector<protocol::Message> Agent::messages(const std::string& peer_id) const {
  const Reply r = get("/api/v1/messages?peer_id=" + peer_id);
  if (r.status != 200) throw std::runtime_error("messages: " + r.body);
  std::vector<protocol::Message> out;
  for (const auto& item : r.json().items) out.push_back(protocol::read_message(item));
  return out;
}

std::vector<protocol::Transfer> Agent::transfers() const {
  const Reply r = get("/api/v1/transfers");
  if (r.status != 200) throw std::runtime_error("transfers: " + r.body);
  std::vector<protocol::Transfer> out;
  for (const auto& item : r.json().items) out.push_back(protocol::read_transfer(item));
  return out;
}

// Fetches the full list on every call; nullopt when no transfer has this ID.
std::optional<protocol::Transfer> Agent::transfer(const std::string& id) const {
  for (auto& t : transfers())
    if (t.id == id) return t;
  return std::nullopt;
}

protocol::json::Value Agent::devices() const {
  return get("/api/v1/devices").json();
}

// seen() is read before the predicate runs, so a notice that arrives between the check and the
// wait makes wait_past return at once instead of being missed. The predicate runs at least once
// even with a zero limit, and waits are capped at 250 ms so conditions that no notice announces
// are still polled.
bool Agent::wait_for(const std::function<bool()>& ready, Millis limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t before = notices_ ? notices_->seen() : 0;
    if (ready()) return true;
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (notices_) {
      notices_->wait_past(before, std::min<Millis>(left, 250ms));
    } else {
      std::this_thread::sleep_for(std::min<Millis>(left, 250ms));
    }
  }
}

// Log files are joined in directory order; a missing logs directory sets ec and yields an empty
// string.
std::string logs_of(const std::filesystem::path& data_dir) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::string sha256_hex(const std::string& bytes) {
  files::Sha256 digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return digest.finish();
}

// The same size and seed always give the same bytes. Whole 64-bit words are copied in native byte
// order, then each leftover byte takes the low byte of a fresh draw: for size 13, one word fills
// bytes 0–7 and five draws fill 8–12.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 generator(seed);
  std::string out(size, '\0');
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const std::uint64_t word = generator();
    std::memcpy(out.data() + at, &word, 8);
  }
  for (; at < size; ++at) out[at] = static_cast<char>(generator());
  return out;
}

}  // namespace e2e
