// A server for load tests with wrk (see run_wrk.sh): either the agent's HTTP
// layer (guard, router, static files) or a plain Beast hello-world on the same
// kind of multi-threaded io_context, as the yardstick.
//
//   http_serve_bench tavorin <port> <web-dir> [threads]
//   http_serve_bench plain <port> [threads]
//
// Serves until SIGINT or SIGTERM.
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

asio::awaitable<void> hello_accept(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), hello_session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s tavorin <port> <web-dir> [threads] | plain <port> [threads]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const int thread_arg = mode == "tavorin" ? 4 : 3;
  const int threads = argc > thread_arg ? std::atoi(argv[thread_arg]) : 4;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  std::unique_ptr<http::Server> server;
  if (mode == "tavorin") {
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
  } else {
    asio::co_spawn(io, hello_accept(std::move(acceptor)), asio::detached);
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %s\n", host.c_str());
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
