#include "agent/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "agent/http/admission.hpp"
#include "agent/http/guard.hpp"
#include "protocol/error.hpp"
#include "runtime/race.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

namespace {

// The connection's stream under the WebSocket. Beast adds a Server line to
// its upgrade answer after every decorator has run; while `upgrading`, what
// is written loses that line, so no answer of this server names it.
class UpgradeStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit UpgradeStream(beast::tcp_stream&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& out) {
          if (!upgrading) {
            next_.async_write_some(out, std::move(handler));
            return;
          }
          // The upgrade answer is a few hundred bytes: written whole, counted whole.
          auto text = std::make_shared<std::string>(beast::buffers_to_string(out));
          const std::size_t size = text->size();
          drop_server_line(*text);
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::async_write(
              next_, asio::buffer(*text),
              asio::bind_executor(ex, [text, size, handler = std::move(handler)](
                                          boost::system::error_code ec, std::size_t) mutable {
                std::move(handler)(ec, ec ? 0 : size);
              }));
        },
        token, buffers);
  }

  bool upgrading = true;

 private:
  static void drop_server_line(std::string& text) {
    const std::size_t head_end = text.find("\r\n\r\n");
    const std::size_t at = text.find("\r\nServer: ");
    if (at == std::string::npos || at >= head_end) return;
    text.erase(at, text.find("\r\n", at + 2) - at);
  }

  beast::tcp_stream next_;
};

template <class Handler>
void async_teardown(beast::role_type role, UpgradeStream& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

using WsStream = ws::stream<UpgradeStream>;

namespace {

Response reject(const ServerOptions& options, int status) {
  return options.rejection ? options.rejection(status) : server_rejection(status);
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answer bytes a connection's socket takes beyond what the client's window has room for.
constexpr int kUnsentAhead = 16 * 1024;
// What a close reads and drops of the client's unread bytes, at most.
constexpr std::size_t kDropBeforeClose = 256 * 1024;

bool header_safe(std::string_view s) {
  for (const char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The server owns the framing fields; a handler's copies of them are dropped.
bool framing_header(std::string_view name) {
  return name.empty() || iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
         iequals(name, "connection");
}

template <typename Fields>
void copy_headers(const Headers& from, Fields& to) {
  for (const auto& [name, value] : from) {
    if (!framing_header(name) && header_safe(name) && header_safe(value)) to.insert(name, value);
  }
}

// Only a final "chunked" coding tells where a request body ends; with any other
// coding, or on HTTP/1.0, the end is unknowable and whatever follows the head
// could be taken for the next request. Beast's own reading must agree too.
bool body_framing_known(const Parser& parser) {
  const auto& message = parser.get();
  const auto [first, end] = message.equal_range(bhttp::field::transfer_encoding);
  if (first == end) return true;
  std::string_view last;
  for (auto it = first; it != end; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
        element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
        element.remove_suffix(1);
      if (!element.empty()) last = element;
    }
  }
  return message.version() >= 11 && iequals(last, "chunked") && parser.chunked();
}

unsigned status_code(int status) {
  return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u;
}

class BeastWebSocket final : public WebSocket {
 public:
  using Send = std::function<asio::awaitable<bool>(std::string_view)>;
  // `closing` is the connection's mark that no Close frame may go out any more;
  // `send` writes one text frame within the connection's progress bound.
  BeastWebSocket(WsStream& stream, bool& closing, Send send)
      : stream_(stream), closing_(closing), send_(std::move(send)) {}

  asio::awaitable<bool> send_text(std::string_view text) override { return send_(text); }

  asio::awaitable<bool> next_frame() override {
    beast::flat_buffer frame;
    auto [ec, n] = co_await stream_.async_read(frame, kTuple);
    co_return !ec;
  }

  void close_connection() override {
    closing_ = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  WsStream& stream_;
  bool& closing_;
  Send send_;
};

}  // namespace

class Connection;

struct Server::Impl final : std::enable_shared_from_this<Impl>, Holders {
  Impl(asio::any_io_executor ex, tcp::acceptor l, Handler s, ServerOptions o)
      : executor(std::move(ex)),
        strand(asio::make_strand(executor)),
        listener(std::move(l)),
        service(std::move(s)),
        options(std::move(o)),
        done(strand, asio::steady_timer::time_point::max()),
        admission(strand, options) {}

  // On `strand`, from the accept loop: serves an admitted socket; ends a taken connection.
  void admitted(Id id, int fd, Clock::time_point head_due) override;
  void taken(Id id) override;
  // Closes every open connection at once; gives how many there were.
  std::size_t cut_all();
  // On a connection's strand, once it has served its last: its place is free
  // at once, before the close.
  void ends(Connection& connection);
  void connection_ended(const std::shared_ptr<Connection>& connection);
  // Called with `mutex` held.
  void check_finished();

  asio::any_io_executor executor;
  Strand strand;  // the listener, `done`, `finished` and the accept loop
  // Released once `listener` has closed; declared before it so that it also goes
  // after the listener when the server ends without a drain.
  std::shared_ptr<void> companion;
  tcp::acceptor listener;
  const Handler service;
  const ServerOptions options;
  asio::steady_timer done;
  bool finished = false;
  Admission admission;

  mutable std::mutex mutex;
  // Every connection with a place, or leaving one, by its place.
  std::map<Id, std::shared_ptr<Connection>> connections;
  bool draining = false;
  bool accepting = false;
};

// One accepted connection. Everything here runs on `strand_`.
class Connection final : public std::enable_shared_from_this<Connection>, public ConnectionNote {
 public:
  Connection(std::shared_ptr<Server::Impl> server, Admission::Id place, tcp::socket socket,
             Strand strand, Clock::time_point head_deadline)
      : server_(std::move(server)),
        place_(place),
        strand_(std::move(strand)),
        stream_(std::move(socket)),
        watchdog_(strand_),
        head_deadline_(head_deadline) {
    // Beast reads as much as the buffer holds; start with room for a whole request head.
    buffer_.reserve(16 * 1024);
  }

  const Strand& strand() const { return strand_; }
  Server::Impl& server() { return *server_; }
  Admission::Id place() const { return place_; }

  asio::awaitable<void> serve();
  void drain();
  void close();
  // Closes a connection whose place was taken.
  void let_go();
  void prove() override;
  bool has_proved() const override { return proved_; }
  bool client_gone() override;
  // The server waits on the client since `since`, until `stops_waiting`; with
  // `answer`, for it to take an answer the kernel has no room for.
  void waits(Clock::time_point since, bool answer);
  void stops_waiting();

  asio::awaitable<std::size_t> read_body(Parser& parser, std::span<char> out, bool expect_continue);
  // Parses into `out` what of the body has already arrived, without waiting.
  std::size_t take_arrived(Parser& parser, std::span<char> out);
  // Bytes received and not yet parsed: those buffered here and those waiting in the socket.
  std::size_t body_ready() {
    boost::system::error_code ec;
    return buffer_.size() + socket().available(ec);
  }

 private:
  enum class Phase { waiting, serving, websocket, closing };

  asio::awaitable<bool> write(Response& response, bool head, bool keep_alive);
  asio::awaitable<bool> write_stream(Response& response, bool keep_alive);
  asio::awaitable<bool> write_cut(Response& response, bool keep_alive);
  template <typename Buffers>
  asio::awaitable<bool> write_all(const Buffers& buffers);
  asio::awaitable<bool> write_serialized(bhttp::response_serializer<bhttp::buffer_body>& serializer,
                                         bool header_only);
  asio::awaitable<bool> send_frame(std::string_view text);
  // Reads the next request head; what has arrived already is taken without
  // waiting, and only then does the server wait on the client, since `since`.
  asio::awaitable<boost::system::error_code> read_head(Parser& parser, Clock::time_point since);
  // Bounds the next socket read of a body, or the next write, by the progress rules.
  void expect_body_bytes();
  void expect_progress() { stream_.expires_after(progress_time()); }
  std::chrono::milliseconds progress_time() const {
    return proved_ ? server_->options.proved_progress_time.value_or(server_->options.progress_time)
                   : server_->options.progress_time;
  }
  asio::awaitable<void> linger();
  bool discard_arrived(Parser& parser);
  asio::awaitable<void> run_websocket(Parser& parser, Response& response);
  tcp::socket& socket() { return ws_ ? beast::get_lowest_layer(*ws_).socket() : stream_.socket(); }

  std::shared_ptr<Server::Impl> server_;
  const Admission::Id place_;
  Strand strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<WsStream> ws_;
  asio::steady_timer watchdog_;  // a WebSocket frame's write
  Clock::time_point head_deadline_;
  Clock::time_point head_arrived_;
  Clock::time_point body_deadline_;  // for the body's first kSmallBody bytes
  std::uint64_t body_arrived_ = 0;
  asio::cancellation_signal session_cancel_;
  Phase phase_ = Phase::waiting;
  bool draining_ = false;
  bool ws_closing_ = false;
  bool continue_sent_ = false;
  bool gone_ = false;  // declared gone (client_gone, or a failed write): never answered again
  bool proved_ = false;
  bool holds_answer_ = false;  // the server's wait is for the client to take an answer
};

namespace {

// Marks the server as waiting on a connection's client for as long as it lives.
class WaitingOnClient {
 public:
  WaitingOnClient(Connection& connection, Clock::time_point since, bool answer = false)
      : connection_(connection) {
    connection_.waits(since, answer);
  }
  ~WaitingOnClient() { connection_.stops_waiting(); }
  WaitingOnClient(const WaitingOnClient&) = delete;
  WaitingOnClient& operator=(const WaitingOnClient&) = delete;

 private:
  Connection& connection_;
};

// The body of the request being served, read from the connection on demand.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Connection& connection, Parser& parser, bool expect_continue)
      : connection_(&connection), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::size_t> read_some(std::span<char> out) override {
    if (!connection_) throw tavorin::Error("request body read after the answer");
    co_return co_await connection_->read_body(parser_, out, expect_continue_);
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (!connection_) return std::nullopt;
    const auto length = parser_.content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  std::size_t ready() const override { return connection_ ? connection_->body_ready() : 0; }

  // The answer is out: the parser is about to go.
  void detach() { connection_ = nullptr; }

 private:
  Connection* connection_;
  Parser& parser_;
  bool expect_continue_;
};

asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection) {
  try {
    co_await connection->serve();
  } catch (...) {
    // A broken connection ends here; there is nobody left to answer.
  }
  connection->server().ends(*connection);
  connection->close();
  connection->server().connection_ended(connection);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> impl) {
  co_await impl->admission.run(impl->listener, *impl);
  std::lock_guard lock(impl->mutex);
  impl->accepting = false;
  impl->check_finished();
}

asio::awaitable<void> wait_finished(std::shared_ptr<Server::Impl> impl) {
  while (!impl->finished) {
    impl->done.expires_at(asio::steady_timer::time_point::max());
    co_await impl->done.async_wait(kTuple);
  }
}

// On the strand: true once finished, false when `deadline` comes first.
asio::awaitable<bool> wait_finished_until(std::shared_ptr<Server::Impl> impl,
                                          Clock::time_point deadline) {
  while (!impl->finished) {
    if (Clock::now() >= deadline) co_return false;
    impl->done.expires_at(deadline);
    co_await impl->done.async_wait(kTuple);
  }
  co_return true;
}

asio::awaitable<std::size_t> finish_within(std::shared_ptr<Server::Impl> impl,
                                           Clock::time_point deadline) {
  if (co_await wait_finished_until(impl, deadline)) co_return 0;
  const std::size_t cut = impl->cut_all();
  co_await wait_finished(impl);
  co_return cut;
}

}  // namespace

void Server::Impl::admitted(Id id, int fd, Clock::time_point head_due) {
  auto conn_strand = asio::make_strand(executor);
  tcp::socket socket(conn_strand);
  boost::system::error_code ec;
  socket.assign(listener.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    admission.leave(id);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // A client that does not read gets what its window takes and this much more:
  // then the writes wait on it, rather than the server answering ahead into
  // kernel buffers of megabytes that nobody reads while the connection counts
  // as one being served.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentAhead,
               sizeof kUnsentAhead);
  // Reads and writes are tried at once and waited for only when the client
  // holds them up: that wait is what ranks a connection at the limits.
  socket.non_blocking(true, ec);
  auto connection = std::make_shared<Connection>(shared_from_this(), id, std::move(socket),
                                                 conn_strand, head_due);
  bool serving = false;
  {
    std::lock_guard lock(mutex);
    serving = !ec && !draining;
    if (serving) connections.emplace(id, connection);
  }
  if (!serving) {
    admission.leave(id);
    return;  // the socket closes with `connection`
  }
  asio::co_spawn(conn_strand, run_connection(connection), asio::detached);
}

void Server::Impl::taken(Id id) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex);
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    victim = it->second;
  }
  asio::post(victim->strand(), [victim] { victim->let_go(); });
}

void Server::Impl::ends(Connection& connection) {
  admission.leave(connection.place());
}

void Server::Impl::connection_ended(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  connections.erase(connection->place());
  check_finished();
}

std::size_t Server::Impl::cut_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (const auto& [place, c] : connections) open.push_back(c);
  }
  for (auto& c : open) asio::post(c->strand(), [c] { c->close(); });
  return open.size();
}

void Server::Impl::check_finished() {
  if (!draining || accepting || !connections.empty()) return;
  asio::post(strand, [self = shared_from_this()] {
    self->finished = true;
    self->done.cancel();
  });
}

asio::awaitable<std::size_t> Connection::read_body(Parser& parser, std::span<char> out,
                                                   bool expect_continue) {
  if (parser.is_done() || out.empty()) co_return 0;
  if (expect_continue && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_all(asio::buffer(kContinue.data(), kContinue.size())))
      throw boost::system::system_error(asio::error::broken_pipe);
  }
  for (;;) {
    const std::size_t arrived = take_arrived(parser, out);
    if (arrived > 0 || parser.is_done()) co_return arrived;
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    expect_body_bytes();
    boost::system::error_code ec;
    {
      WaitingOnClient waiting(*this, Clock::now());
      std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buffer_, parser, kTuple);
    }
    stream_.expires_never();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) throw boost::system::system_error(ec);
    const std::size_t got = out.size() - parser.get().body().size;
    body_arrived_ += got;
    if (got > 0 || parser.is_done()) co_return got + take_arrived(parser, out.subspan(got));
  }
}

// A large read would otherwise cost one completion, and a hand-off between
// threads, per 64 KiB the stream reads. Only what the socket already holds is
// read, so this never waits, and a client that stalls meets the progress
// rules at the next read as before.
std::size_t Connection::take_arrived(Parser& parser, std::span<char> out) {
  std::size_t taken = 0;
  bool want_input = buffer_.size() == 0;
  boost::system::error_code ec;
  while (taken < out.size() && !parser.is_done()) {
    if (want_input) {
      const std::size_t ready = socket().available(ec);
      const std::size_t room = beast::read_size(buffer_, 65536);
      if (ec || ready == 0 || room == 0) break;
      const std::size_t n = socket().read_some(buffer_.prepare(std::min(ready, room)), ec);
      if (ec) break;  // the next read meets it again
      buffer_.commit(n);
    }
    auto& body = parser.get().body();
    body.data = out.data() + taken;
    body.size = out.size() - taken;
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    taken = out.size() - body.size;
    if (ec == bhttp::error::need_more) {
      ec = {};
      want_input = true;
      continue;
    }
    if (ec == bhttp::error::need_buffer) break;
    if (ec) throw boost::system::system_error(ec);
    if (used == 0) break;
    want_input = buffer_.size() == 0;
  }
  body_arrived_ += taken;
  return taken;
}

void Connection::expect_body_bytes() {
  const Clock::time_point now = Clock::now();
  Clock::time_point limit = now + progress_time();
  if (body_arrived_ < kSmallBody && body_deadline_ < limit) {
    limit = body_deadline_;
    // What is here already came in time; only the handler was late for it.
    boost::system::error_code ec;
    if (limit <= now && (buffer_.size() > 0 || socket().available(ec) > 0))
      limit = now + progress_time();
  }
  stream_.expires_at(limit);
}

// Each write that the kernel takes is progress; one that waits `progress_time`
// for room closes the connection. Only a write the kernel has no room for waits
// on the client.
template <typename Buffers>
asio::awaitable<bool> Connection::write_all(const Buffers& buffers) {
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  while (done < total) {
    auto rest = beast::buffers_suffix<Buffers>(buffers);
    rest.consume(done);
    boost::system::error_code ec;
    std::size_t n = socket().write_some(rest, ec);
    if (ec == asio::error::would_block) {
      WaitingOnClient waiting(*this, Clock::now(), true);
      expect_progress();
      std::tie(ec, n) = co_await stream_.async_write_some(rest, kTuple);
      stream_.expires_never();
    }
    if (ec) {
      gone_ = true;
      co_return false;
    }
    done += n;
  }
  co_return true;
}

asio::awaitable<bool> Connection::write_serialized(
    bhttp::response_serializer<bhttp::buffer_body>& serializer, bool header_only) {
  // The head goes out on its own, before the body's first piece is asked for.
  if (header_only) serializer.split(true);
  for (;;) {
    if (header_only ? serializer.is_header_done() : serializer.is_done()) co_return true;
    boost::system::error_code ec;
    bhttp::write_some(socket(), serializer, ec);
    if (ec == asio::error::would_block) {
      WaitingOnClient waiting(*this, Clock::now(), true);
      expect_progress();
      std::tie(ec, std::ignore) = co_await bhttp::async_write_some(stream_, serializer, kTuple);
      stream_.expires_never();
    }
    if (ec == bhttp::error::need_buffer) co_return true;
    if (ec) {
      gone_ = true;
      co_return false;
    }
  }
}

// Consumes the rest of the body when it has already arrived (in the buffer or the
// socket), so the connection can stay open; the next request must never start
// inside an unread body. A body still on its way closes the connection instead.
bool Connection::discard_arrived(Parser& parser) {
  constexpr std::size_t kBudget = 64 * 1024;
  std::size_t taken = 0;
  char scratch[8192];
  for (;;) {
    while (!parser.is_done() && buffer_.size() > 0) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec || used == 0) return false;
    }
    if (parser.is_done()) return true;
    boost::system::error_code ec;
    const std::size_t ready = socket().available(ec);
    if (ec || ready == 0 || taken >= kBudget) return false;
    const std::size_t n =
        socket().read_some(buffer_.prepare(std::min({ready, kBudget - taken, sizeof scratch})), ec);
    if (ec) return false;
    buffer_.commit(n);
    taken += n;
  }
}

asio::awaitable<boost::system::error_code> Connection::read_head(Parser& parser,
                                                                 Clock::time_point since) {
  boost::system::error_code ec;
  bhttp::read_header(socket(), buffer_, parser, ec);
  if (ec != asio::error::would_block) co_return ec;
  WaitingOnClient waiting(*this, since);
  // Only the head is bounded here; what comes after it keeps its own pace.
  stream_.expires_at(head_deadline_);
  std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  stream_.expires_never();
  co_return ec;
}

asio::awaitable<void> Connection::serve() {
  const ServerOptions& options = server_->options;
  // The connection's start (the kernel's handshake); then the previous answer.
  Clock::time_point waiting_since = head_deadline_ - options.head_time;
  for (;;) {
    if (draining_) co_return;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // Body limits are the router's business, per route; Beast's 1 MiB default must not apply.
    parser.body_limit(boost::none);
    phase_ = Phase::waiting;
    const boost::system::error_code ec = co_await read_head(parser, waiting_since);
    if (ec) {
      // A head that did not come in time is not answered: nobody is waiting for it.
      if (draining_ || !socket().is_open() || ec == bhttp::error::end_of_stream ||
          ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == beast::error::timeout)
        co_return;
      phase_ = Phase::closing;
      Response rejected = reject(options, ec == bhttp::error::header_limit ? 431 : 400);
      if (co_await write(rejected, false, false)) co_await linger();
      co_return;
    }
    if (!body_framing_known(parser)) {
      phase_ = Phase::closing;
      Response rejected = reject(options, 400);
      if (co_await write(rejected, false, false)) co_await linger();
      co_return;
    }
    // A head that came as its place was given away goes unanswered, as if it
    // had come a moment later to a closed connection.
    if (!server_->admission.starts_request(place_)) co_return;
    phase_ = Phase::serving;
    continue_sent_ = false;
    head_arrived_ = Clock::now();
    body_deadline_ = head_arrived_ + progress_time();
    body_arrived_ = 0;

    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    for (const auto& field : message)
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.connection = this;
    const auto expect = request.header("expect");
    const bool expect_continue =
        request.version >= 11 && expect && iequals(*expect, "100-continue");
    auto body = std::make_shared<ConnectionBody>(*this, parser, expect_continue);
    if (!parser.is_done()) request.body = body;

    Response response;
    try {
      response = co_await server_->service(request);
    } catch (...) {
      response = reject(options, 500);
    }
    body->detach();
    // A handler that stopped because the client was gone answers nobody; an
    // error written there would only blame a client that cannot read it.
    if (gone_) co_return;

    if (response.status == 101 && response.websocket) {
      co_await run_websocket(parser, response);
      co_return;
    }

    const bool head = request.method == "HEAD";
    // With "Expect: 100-continue" unanswered the client may still send the body, or not.
    const bool body_done =
        parser.is_done() || ((!expect_continue || continue_sent_) && discard_arrived(parser));
    const bool keep_alive = parser.get().keep_alive() && body_done && !draining_;
    if (!co_await write(response, head, keep_alive)) co_return;
    if (!keep_alive) {
      phase_ = Phase::closing;
      co_await linger();
      co_return;
    }
    waiting_since = Clock::now();
    head_deadline_ = waiting_since + options.head_time;
  }
}

// Answers held in memory are framed by hand: one gathered write of the head and
// the body, without building Beast's field container for every answer.
asio::awaitable<bool> Connection::write(Response& response, bool head, bool keep_alive) {
  if (response.stream && !head) {
    if (response.cut) co_return co_await write_cut(response, keep_alive);
    co_return co_await write_stream(response, keep_alive);
  }
  const unsigned status = status_code(response.status);
  std::string text;
  text.reserve(256 + response.headers.fields().size() * 64);
  text += "HTTP/1.1 ";
  text += std::to_string(status);
  text += ' ';
  text += bhttp::obsolete_reason(bhttp::int_to_status(status));
  text += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (!framing_header(name) && header_safe(name) && header_safe(value)) {
      text += name;
      text += ": ";
      text += value;
      text += "\r\n";
    }
  }
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    if (!response.stream)
      text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    else if (response.stream_length)
      text += "Content-Length: " + std::to_string(*response.stream_length) + "\r\n";
  }
  if (!keep_alive) text += "Connection: close\r\n";
  text += "\r\n";
  const bool with_body = !head && !bodiless && !response.body.empty();
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(text), with_body ? asio::buffer(response.body) : asio::const_buffer()};
  co_return co_await write_all(buffers);
}

// The answer raced against its cut: the cut closes the socket first, so a write
// waiting on the client ends at once and the race never waits long for it.
asio::awaitable<bool> Connection::write_cut(Response& response, bool keep_alive) {
  const runtime::CancellationToken cut = *response.cut;
  auto closer = [](std::shared_ptr<Connection> self,
                   runtime::CancellationToken token) -> asio::awaitable<void> {
    co_await token.cancelled();
    self->close();
  };
  auto writing = write_stream(response, keep_alive);
  auto cutting = closer(shared_from_this(), cut);
  auto outcome = co_await runtime::race(std::move(writing), std::move(cutting));
  const auto& written = std::get<0>(outcome.values);
  co_return written&&* written && !cut.is_cancelled();
}

// A failure here closes the connection: the client then sees a body shorter than
// promised instead of a wrong one.
asio::awaitable<bool> Connection::write_stream(Response& response, bool keep_alive) {
  bhttp::response<bhttp::buffer_body> res;
  res.version(11);
  res.result(status_code(response.status));
  copy_headers(response.headers, res);
  res.keep_alive(keep_alive);
  if (response.stream_length)
    res.content_length(*response.stream_length);
  else
    res.chunked(true);
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer(res);
  if (!co_await write_serialized(serializer, true)) co_return false;
  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await response.stream();
    } catch (const std::exception&) {
      co_return false;
    }
    if (piece && piece->empty()) continue;
    if (piece) {
      sent += piece->size();
      if (response.stream_length && sent > *response.stream_length) co_return false;
      res.body().data = piece->data();
      res.body().size = piece->size();
      res.body().more = true;
    } else {
      if (response.stream_length && sent != *response.stream_length) co_return false;
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    if (!co_await write_serialized(serializer, false)) co_return false;
    if (!piece) co_return true;
  }
}

// Half-closes and reads what the client still sends, for a while, so that closing
// with unread input does not reset the connection before the client has read the answer.
asio::awaitable<void> Connection::linger() {
  const ServerOptions& options = server_->options;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // The answer is out: all that is left is the client's end, until the
  // connection gives up its place.
  waits(Clock::now(), false);
  stream_.expires_after(options.linger_time);
  std::size_t dropped = buffer_.size();
  buffer_.consume(buffer_.size());
  char scratch[16 * 1024];
  while (dropped < options.linger_bytes) {
    auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (read_ec) break;
    dropped += n;
  }
}

asio::awaitable<void> Connection::run_websocket(Parser& parser, Response& response) {
  const ServerOptions& options = server_->options;
  ws_.emplace(std::move(stream_));
  ws_->set_option(
      ws::stream_base::timeout{options.websocket_close_time, ws::stream_base::none(), false});
  ws_->set_option(ws::stream_base::decorator(
      [headers = response.headers](ws::response_type& res) { copy_headers(headers, res); }));
  {
    auto [ec] = co_await ws_->async_accept(parser.get(), kTuple);
    ws_->next_layer().upgrading = false;
    if (ec) co_return;
  }
  phase_ = Phase::websocket;
  if (!draining_) {
    BeastWebSocket socket(*ws_, ws_closing_,
                          [this](std::string_view text) { return send_frame(text); });
    co_await asio::co_spawn(strand_, response.websocket(socket),
                            asio::bind_cancellation_slot(session_cancel_.slot(), kTuple));
  }
  phase_ = Phase::closing;
  if (ws_->is_open() && !ws_closing_) {
    ws_closing_ = true;
    co_await ws_->async_close(draining_ ? ws::close_code::going_away : ws::close_code::normal,
                              kTuple);
  }
}

// A frame the client does not take within `progress_time` ends the stream: the
// reads of the page's change stream are not bounded, its writes are.
asio::awaitable<bool> Connection::send_frame(std::string_view text) {
  ws_->text(true);
  watchdog_.expires_after(progress_time());
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    self->ws_closing_ = true;
    self->close();
  });
  boost::system::error_code ec;
  {
    // A frame's write is short unless the client holds it up.
    WaitingOnClient waiting(*this, Clock::now(), true);
    std::tie(ec, std::ignore) =
        co_await ws_->async_write(asio::buffer(text.data(), text.size()), kTuple);
  }
  watchdog_.cancel();
  co_return !ec;
}

void Connection::drain() {
  draining_ = true;
  boost::system::error_code ec;
  switch (phase_) {
    case Phase::waiting:
      // Idle between requests: nothing is lost by closing now.
      socket().close(ec);
      break;
    case Phase::websocket:
      // The close frame goes out first; once the handshake is over (or has timed
      // out) a session still waiting on something other than the socket is cancelled.
      if (!ws_closing_ && ws_->is_open()) {
        ws_closing_ = true;
        ws_->async_close(ws::close_code::going_away,
                         [self = shared_from_this()](boost::system::error_code) {
                           self->session_cancel_.emit(asio::cancellation_type::terminal);
                         });
      } else {
        session_cancel_.emit(asio::cancellation_type::terminal);
      }
      break;
    case Phase::serving:
    case Phase::closing:
      // The answer in hand goes out with "Connection: close".
      break;
  }
}

void Connection::prove() {
  if (proved_) return;
  proved_ = true;
  server_->admission.prove(place_);
  // The body of the request that proves it gets the longer bound as well.
  if (phase_ == Phase::serving)
    body_deadline_ = std::max(body_deadline_, head_arrived_ + progress_time());
}

// Gone only once the client can no longer read an answer: a reset (an error
// on the socket), a hang-up both ways, a failed write, or the server's own
// close. Its FIN alone is no sign: a client that shut down its sending side
// after its request (as `nc -N` and many scripts do) still reads, and a plain
// close looks the same until a write fails. Pipelined requests waiting unread
// hide none of these. Once gone, always gone.
bool Connection::client_gone() {
  if (gone_) return true;
  if (!socket().is_open()) return gone_ = true;
  pollfd watched{socket().native_handle(), 0, 0};
  gone_ = ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
  return gone_;
}

void Connection::close() {
  // Bytes the client sent that the server never read would make the kernel
  // answer the close with a reset, and a reset drops whatever answer the
  // client has not read yet: what has arrived is read and dropped first, at
  // most one receive buffer's worth (the socket is non-blocking).
  char scratch[16 * 1024];
  for (std::size_t dropped = 0; dropped < kDropBeforeClose;) {
    const ssize_t n = ::recv(socket().native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

void Connection::waits(Clock::time_point since, bool answer) {
  holds_answer_ = answer;
  server_->admission.waits(place_, since);
}

void Connection::stops_waiting() {
  holds_answer_ = false;
  server_->admission.stops_waiting(place_);
}

// Taken while its client held up an answer: what it has not taken goes at once,
// with a reset, instead of staying in the kernel for a client that may never
// read it. Otherwise the close is the usual one: a client still reads the
// answer it was sent.
void Connection::let_go() {
  if (holds_answer_) {
    boost::system::error_code ec;
    socket().set_option(asio::socket_base::linger(true, 0), ec);
    socket().close(ec);
    return;
  }
  close();
}

ServerOptions loopback_options() {
  ServerOptions options;
  options.line_per_address = options.lines_total;
  options.loopback_is_one_address = true;
  return options;
}

Server::Server(asio::any_io_executor executor, tcp::acceptor listener, Handler service,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(listener), std::move(service),
                                   options)) {}

Server::~Server() {
  drain();
}

tcp::endpoint Server::local_endpoint() const {
  return impl_->listener.local_endpoint();
}

void Server::hold_until_closed(std::shared_ptr<void> companion) {
  impl_->companion = std::move(companion);
}

void Server::start() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->draining || impl_->accepting) return;
    impl_->accepting = true;
  }
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(impl_->listener.native_handle(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) ==
          0 &&
      !listening)
    impl_->listener.listen();
  impl_->listener.non_blocking(true);
  asio::co_spawn(impl_->strand, accept_loop(impl_), asio::detached);
}

void Server::drain() {
  auto impl = impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->draining) return;
    impl->draining = true;
    for (const auto& [place, c] : impl->connections) open.push_back(c);
    impl->check_finished();
  }
  asio::post(impl->strand, [impl] {
    boost::system::error_code ec;
    impl->listener.close(ec);
    impl->companion.reset();
    impl->admission.stop();
  });
  for (auto& c : open) asio::post(c->strand(), [c] { c->drain(); });
}

// Not coroutines of their own: what they return holds the server's state, not
// the `Server`, so a caller that gives up waiting may destroy the `Server`.
asio::awaitable<void> Server::drained() {
  return asio::co_spawn(impl_->strand, wait_finished(impl_), asio::use_awaitable);
}

asio::awaitable<std::size_t> Server::drained_within(std::chrono::milliseconds limit) {
  return asio::co_spawn(impl_->strand, finish_within(impl_, Clock::now() + limit),
                        asio::use_awaitable);
}

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::size_t Server::waiting() const {
  return impl_->admission.waiting();
}

}  // namespace http
