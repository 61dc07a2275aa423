// A server for load tests with wrk (see run_wrk.sh): either the agent's HTTP
// layer (guard, router, static files) or a plain Beast hello-world on the same
// kind of multi-threaded io_context, as the yardstick. Its "files" mode is the
// yardstick of run_transfer.sh: GET /<name> streams <dir>/<name> in 64 KiB
// reads, POST /<name> writes the raw body to a new <dir>/<name> and syncs it.
//
//   http_serve_bench tavorin <port> <web-dir> [threads]
//   http_serve_bench plain <port> [threads]
//   http_serve_bench files <port> <dir> [threads]
//
// Serves until SIGINT or SIGTERM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "agent/http/guard.hpp"
#include "agent/http/router.hpp"
#include "agent/http/server.hpp"
#include "agent/http/static_files.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes every co_await return a tuple of (error_code, result) instead of throwing, so each step
// checks its error by hand.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Serves requests one after another on one connection and echoes each request's HTTP version and
// keep-alive. It ends on a read or write error, or after answering a request that did not ask to
// keep the connection alive.
asio::awaitable<void> hello_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, kTuple);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::content_type, "text/plain");
    response.body() = "Hello, world!";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await bhttp::async_write(stream, response, kTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

// Each file read or socket write in files mode moves at most 65,536 bytes.
constexpr std::size_t kPiece = 64 * 1024;

// Sends a header-only answer with Content-Length 0 and reports whether the write succeeded, so
// callers can end the session when it fails.
asio::awaitable<bool> answer(beast::tcp_stream& stream, bhttp::status status, bool keep_alive) {
  bhttp::response<bhttp::empty_body> response{status, 11};
  response.keep_alive(keep_alive);
  response.content_length(0);
  auto [ec, n] = co_await bhttp::async_write(stream, response, kTuple);
  co_return !ec;
}

// The raw body into a new file, synced before the answer.
asio::awaitable<bool> receive_file(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   bhttp::request_parser<bhttp::buffer_body>& parser,
                                   const std::string& path) {
  // A client that sent "Expect: 100-continue" holds back the body until this interim answer
  // arrives.
  if (parser.get()[bhttp::field::expect] == "100-continue") {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
    auto [ec, n] = co_await bhttp::async_write(stream, go_on, kTuple);
    if (ec) co_return false;
  }
  // O_EXCL makes the open fail when the name already exists; the coroutine then returns false and
  // the session ends without an answer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) co_return false;
  std::vector<char> piece(kPiece);
  bool ok = true;
  // Each read points the buffer_body at piece. The parser counts body().size down as bytes land,
  // so got is the capacity minus what is left: a full piece leaves 0, giving got = 65,536.
  // need_buffer only means the piece is full.
  while (ok && !parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t got = piece.size() - parser.get().body().size;
    ok = !ec && ::write(fd, piece.data(), got) == static_cast<ssize_t>(got);
  }
  // Short-circuits, so fsync runs only when every write succeeded.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  co_return ok;
}

// An open or fstat failure answers 404. Otherwise the header carries Content-Length from fstat,
// and pieces are streamed with more = true until read returns 0, when a final empty piece with
// more = false ends the body.
asio::awaitable<bool> send_file(beast::tcp_stream& stream, const std::string& path,
                                bool keep_alive) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0)
    co_return co_await answer(stream, bhttp::status::not_found, keep_alive);
  bhttp::response<bhttp::buffer_body> response{bhttp::status::ok, 11};
  response.set(bhttp::field::content_type, "application/octet-stream");
  response.content_length(static_cast<std::uint64_t>(st.st_size));
  response.keep_alive(keep_alive);
  response.body().data = nullptr;
  response.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer(response);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  std::vector<char> piece(kPiece);
  bool ok = !hec;
  while (ok) {
    // On a read error, ok becomes false; one empty piece with more = false is still written, and
    // the loop then ends.
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) ok = false;
    response.body().data = got > 0 ? piece.data() : nullptr;
    response.body().size = got > 0 ? static_cast<std::size_t>(got) : 0;
    response.body().more = got > 0;
    auto [ec, n] = co_await bhttp::async_write(stream, serializer, kTuple);
    // need_buffer is the serializer asking for the next piece while more is true, not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || got <= 0) break;
  }
  ::close(fd);
  co_return ok;
}

asio::awaitable<void> file_session(tcp::socket socket, std::string dir) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    // Removing the parser's default body limit lets uploads of any size through.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) co_return;
    const bool keep_alive = parser.get().keep_alive();
    std::string name(parser.get().target());
    // A target containing ".." closes the connection without an answer.
    if (name.find("..") != std::string::npos) co_return;
    // The target keeps its leading slash: a dir of "/data" and "GET /a.bin" give "/data/a.bin".
    const std::string path = dir + name;
    bool ok = false;
    // Only POST uploads; every other method is served as a download.
    if (parser.get().method() == bhttp::verb::post) {
      ok = co_await receive_file(stream, buffer, parser, path) &&
           co_await answer(stream, bhttp::status::ok, keep_alive);
    } else {
      ok = co_await send_file(stream, path, keep_alive);
    }
    if (!ok || !keep_alive) co_return;
  }
}

// Each accepted socket gets its own strand, so one session's handlers never run on two pool
// threads at once, while separate sessions run in parallel. Sessions are detached so accepting
// carries on; an accept error ends the loop.
template <typename Session>
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Session session) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s tavorin <port> <web-dir> [threads] | plain <port> [threads] | "
                 "files <port> <dir> [threads]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // Port 0 lets the system choose one; the host string below reads back the real port.
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  // plain mode takes no directory, so its thread count is argv[3]; the other modes use argv[4],
  // and the default is 4.
  const int thread_arg = mode == "plain" ? 3 : 4;
  const int threads = argc > thread_arg ? std::atoi(argv[thread_arg]) : 4;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  std::unique_ptr<http::Server> server;
  if (mode == "tavorin") {
    // tavorin and files modes need a directory; without one the program exits with 2 and prints
    // nothing.
    if (argc < 4) return 2;
    http::Router router;
    router.add("GET", "/api/v1/health", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::json_response(200, R"({"status":"ok"})");
    });
    router.fallback(http::static_files(argv[3]));
    router.layer(http::protect({host, "http://" + host, std::string(64, 'a')}));
    server =
        std::make_unique<http::Server>(io.get_executor(), std::move(acceptor), router.service());
    server->start();
  } else if (mode == "files") {
    if (argc < 4) return 2;
    std::string dir = argv[3];
    // The lambda holds its own copy of dir, and each session receives a copy of it.
    asio::co_spawn(io,
                   accept_loop(std::move(acceptor),
                               [dir](tcp::socket s) { return file_session(std::move(s), dir); }),
                   asio::detached);
  } else {
    asio::co_spawn(io, accept_loop(std::move(acceptor), hello_session), asio::detached);
  }

  // Stopping io makes every run() return, so the pool threads can be joined.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %s\n", host.c_str());
  std::fflush(stdout);

  std::vector<std::thread> pool;
  // Starts threads − 1 extra runners, and the main thread is the last one: the default of 4 starts
  // three extra threads.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
