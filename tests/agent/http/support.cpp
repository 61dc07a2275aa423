/*
 * Provides the test harness behind the HTTP tests. A Runtime runs an io_context on its own
 * threads. TestServer binds a loopback port, wires test routes, the static-file fallback and the
 * guard into a Server on that runtime, and drains it on destruction. Client opens a blocking
 * socket, sends raw bytes and parses one answer at a time out of a pending buffer that fill() tops
 * up. The remaining helpers check the security headers on a Reply and watch how a raw socket ends.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "agent/http/static_files.hpp"
#include "runtime/pool.hpp"

namespace http::test {

namespace bhttp = boost::beast::http;

// The work guard keeps io_.run() from returning while nothing is queued, so the threads live until
// the destructor resets it.
Runtime::Runtime(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Releasing the guard, stopping and joining must come before the idle waits below, so no thread
  // is still running handlers while they are checked.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // A handler's pool work may still be ending on a pool thread, holding one of
  // this io_context's strands, and a store job may still be handing its outcome
  // over: both must be done before the io_context goes.
  if (!runtime::blocking_pool().wait_idle(std::chrono::seconds(10)))
    ADD_FAILURE() << "the blocking pool still busy 10 s after the runtime stopped";
  for (const auto& idle : others_)
    if (!idle(std::chrono::seconds(10)))
      ADD_FAILURE() << "a store's worker still busy 10 s after the runtime stopped";
  // Clearing drops the captured objects while io_ still exists.
  others_.clear();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-http-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of `pattern`;
  // each TempDir gets its own new folder.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::filesystem::path& relative, const std::string& content) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  // Binary and trunc write bytes such as '\0' unchanged and let a second write replace the old
  // content.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
}

// With duplicate headers this returns only one of them; callers that must rule out duplicates use
// count or has.
std::optional<std::string> Reply::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Client::Client(unsigned short port) : Client("127.0.0.1", port) {}

Client::Client(const std::string& address, unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd_);
    throw std::runtime_error("bad address");
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

Client::~Client() {
  ::close(fd_);
}

void Client::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may write only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Waits up to kReadLimit for data, then makes one recv. The bytes go onto pending_, and 0 is
// returned at EOF and also on a reset, so callers treat both as the end.
std::size_t Client::fill() {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReadLimit).count()));
  if (ready == 0) throw std::runtime_error("read timed out");
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n >= 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    throw std::runtime_error("recv failed");
  }
}

Reply Client::read(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // No body limit, so the 700 KiB file parses. skip(true) below stops a HEAD answer's
  // Content-Length from making the parser wait for a body.
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  if (head) parser.skip(true);
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != bhttp::error::need_more)
        throw std::runtime_error("bad answer: " + ec.message());
      if (parser.is_done()) break;
      // Loops only when the parser consumed bytes without error. Consuming nothing or hitting
      // need_more means more bytes must be read first, otherwise this would spin.
      if (used > 0 && !ec) continue;
    }
    if (fill() == 0) {
      if (!parser.got_some()) throw std::runtime_error("connection ended before an answer");
      boost::system::error_code ec;
      // put_eof lets an answer whose body is framed by the connection closing finish cleanly.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) break;
      throw std::runtime_error("connection ended before the answer did");
    }
  }
  Reply reply;
  const auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Names are lowered so header() lookups ignore case. The multimap keeps repeated fields so
    // tests can count them.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = message.body();
  return reply;
}

bool Client::closed_by_server() {
  // Bytes already waiting mean the server sent more, so the connection does not count as closed.
  if (!pending_.empty()) return false;
  return fill() == 0;
}

std::string Client::read_bytes(std::size_t n) {
  // Stops early, returning fewer than n bytes, once fill() reports the end.
  while (pending_.size() < n && fill() > 0) {
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

TestServer::TestServer(Setup setup, ServerOptions options, int backlog, bool start) {
  std::filesystem::create_directories(web_dir());
  // Port 0 lets the system pick a free port, read back below. The endpoint constructor already
  // listens with the default queue, so listen(backlog) only resizes it.
  asio::ip::tcp::acceptor acceptor(runtime_.executor(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  if (backlog > 0) acceptor.listen(backlog);
  Router router;
  if (setup) setup(router);
  // Routes from `setup` come first and the static files catch everything else. The guard built
  // from this server's host, origin and kToken wraps them.
  router.fallback(static_files(web_dir()));
  router.layer(protect({host(), origin(), kToken}));
  server_ =
      std::make_unique<Server>(runtime_.executor(), std::move(acceptor), router.service(), options);
  if (start) server_->start();
}

TestServer::~TestServer() {
  server_->drain();
  // Exceptions are swallowed because a destructor must not throw, for example when the drain hangs
  // and run() throws "task hung".
  try {
    runtime_.run(server_->drained());
  } catch (const std::exception&) {
  }
}

ServerOptions TestServer::fast_options() {
  ServerOptions o;
  o.linger_time = 300ms;
  o.websocket_close_time = 300ms;
  return o;
}

std::string TestServer::raw(const std::string& method, const std::string& target,
                            const std::vector<std::string>& headers,
                            const std::string& body) const {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  bool framed = false;
  for (const auto& h : headers) {
    const std::string lower = [&] {
      // The name is the text before the first colon; a line without a colon counts whole.
      std::string s = h.substr(0, h.find(':'));
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    host = host || lower == "host";
    framed = framed || lower == "content-length" || lower == "transfer-encoding";
  }
  if (!host) out += "Host: " + this->host() + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!framed && !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  return out + body;
}

std::string TestServer::change(const std::string& method, const std::string& target,
                               std::vector<std::string> headers, const std::string& body) const {
  // Appended after the caller's headers, using the same origin and token the constructor gave the
  // guard.
  headers.push_back("Origin: " + origin());
  headers.push_back(std::string("x-tavorin-token: ") + kToken);
  return raw(method, target, headers, body);
}

Reply TestServer::exchange(const std::string& request, bool head) const {
  // A fresh connection per call, closed when the client leaves scope.
  Client client(port_);
  client.send(request);
  return client.read(head);
}

void TestServer::drain_and_wait() {
  server_->drain();
  runtime_.run(server_->drained());
}

void expect_security_headers(const Reply& reply) {
  const std::pair<const char*, std::string> expected[] = {
      {"content-security-policy", std::string(kContentSecurityPolicy)},
      {"x-frame-options", "DENY"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"cache-control", "no-store"},
  };
  for (const auto& [name, value] : expected) {
    // count == 1 catches a header sent twice; header() then compares the value.
    EXPECT_EQ(reply.headers.count(name), 1u) << name;
    EXPECT_EQ(reply.header(name), value) << name;
  }
}

void expect_no_security_headers(const Reply& reply) {
  for (const char* name : {"content-security-policy", "x-frame-options", "x-content-type-options",
                           "referrer-policy", "cache-control"})
    EXPECT_FALSE(reply.has(name)) << name;
}

// Polls in 100 ms slices until the deadline and throws away data read meanwhile. A reset on recv
// gives reset, EOF is told apart by the socket's pending error, and no end within `limit` gives
// open.
SocketEnd how_it_ends(int fd, std::chrono::milliseconds limit) {
  char scratch[64 * 1024];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == ECONNRESET) return SocketEnd::reset;
    if (n == 0) {
      // A reset after the server's own end shows only as the socket's error.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      return error == EPIPE || error == ECONNRESET ? SocketEnd::reset : SocketEnd::closed;
    }
  }
  return SocketEnd::open;
}

}  // namespace http::test
