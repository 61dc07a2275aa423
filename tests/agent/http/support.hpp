#pragma once
// A real server on a loopback port with a temporary web folder, and a blocking
// client that speaks raw HTTP/1.1 to it, so the tests see exactly the bytes a
// browser would.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/http/guard.hpp"
#include "agent/http/router.hpp"
#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"

namespace http::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Its end keeps the agent's order: the threads stop, then whatever still completes
// into the io_context (the blocking pool, and what ends_after names) must be idle,
// and only then does the io_context go; a wait failing after 10 s fails the test.
class Runtime {
 public:
  explicit Runtime(int threads = 4);
  ~Runtime();
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Something else that completes work into this io_context, such as a store that
  // the routes use (anything with wait_idle(limit)); kept until the end.
  template <typename Other>
  void ends_after(Other other) {
    others_.push_back([other = std::move(other)](std::chrono::milliseconds limit) {
      return other.wait_idle(limit);
    });
  }

  // Runs `task` on the threads and waits for it (a hang fails after 10 s).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::function<bool(std::chrono::milliseconds)>> others_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` below this folder, creating folders on the way.
  void write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const;
  bool has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// One TCP connection to the server. A read gives up after kReadLimit without a byte.
class Client {
 public:
  // Only a guard against a hang, never a measure of speed: a long list is checked
  // whole before its head goes, which takes seconds on a busy machine under the
  // thread sanitizer.
  static constexpr std::chrono::seconds kReadLimit{60};

  explicit Client(unsigned short port);
  // To an IPv4 address given as dotted text; throws when the connect fails.
  Client(const std::string& address, unsigned short port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& bytes);
  // Reads one answer; `head` for the answer to a HEAD request (no body follows).
  Reply read(bool head = false);
  // True when the server closes the connection (EOF or reset) before sending more.
  bool closed_by_server();
  // Reads raw bytes until `n` are in or the connection ends.
  std::string read_bytes(std::size_t n);
  // Whether sending fails (the server reset the connection).
  int fd() const { return fd_; }

 private:
  std::size_t fill();
  int fd_ = -1;
  std::string pending_;
};

inline constexpr const char* kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A started server with the guard outermost, the static files as fallback and
// whatever routes the test adds.
class TestServer {
 public:
  using Setup = std::function<void(Router&)>;
  // `backlog`: the listener's queue of connections not yet accepted; the
  // server's own choice when 0. Without `start`, connections wait in it until
  // the test starts the server.
  explicit TestServer(Setup setup = {}, ServerOptions options = fast_options(), int backlog = 0,
                      bool start = true);
  ~TestServer();

  static ServerOptions fast_options();

  unsigned short port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  // The web folder is "web" inside `root()`, so files beside it lie outside it.
  const TempDir& root() const { return root_; }
  std::filesystem::path web_dir() const { return root_.path() / "web"; }
  void write_web(const std::string& relative, const std::string& content) const {
    root_.write(std::filesystem::path("web") / relative, content);
  }
  Server& server() { return *server_; }
  Runtime& runtime() { return runtime_; }

  // A request with the right Host; `headers` are extra lines "Name: value".
  std::string raw(const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::string& body = "") const;
  // As `raw`, with the Origin and token a change needs.
  std::string change(const std::string& method, const std::string& target,
                     std::vector<std::string> headers = {}, const std::string& body = "") const;
  // Sends one request on a fresh connection and reads its answer.
  Reply exchange(const std::string& request, bool head = false) const;

  // Drains and waits until the server has ended (fails the test after 5 s).
  void drain_and_wait();

 private:
  TempDir root_;
  Runtime runtime_;
  unsigned short port_ = 0;
  std::unique_ptr<Server> server_;
};

// Keeps the log lines for the test to read.
class CapturedLog final : public logging::Sink {
 public:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  explicit CapturedLog(std::shared_ptr<Lines> out) : out_(std::move(out)) {}
  void write(std::chrono::sys_days, std::string_view line) override {
    std::lock_guard lock(out_->mutex);
    out_->lines.emplace_back(line);
  }
  void flush() override {}

 private:
  std::shared_ptr<Lines> out_;
};

// The five security headers are present with their values.
void expect_security_headers(const Reply& reply);
void expect_no_security_headers(const Reply& reply);

// How the server ends a raw client's connection `fd`, within `limit`, reading
// away whatever it sent before.
enum class SocketEnd { open, closed, reset };
SocketEnd how_it_ends(int fd, std::chrono::milliseconds limit = 5s);

}  // namespace http::test
