#pragma once
// A scripted release site for tests and benchmarks: an HTTP/1.1 server on
// 127.0.0.1 (optionally over TLS) run by threads of the test process. Each
// path gets a scripted answer; every request is logged with its headers. It
// also serves as a forward proxy: an absolute request target is logged as
// sent and answered by its path. Nothing leaves loopback.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/upgrade/config.hpp"

struct ssl_st;

namespace fake {

struct Answer {
  int status = 200;
  // Sent in order; Content-Length or Transfer-Encoding and "Connection: close" are added.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The body is sent this many times (a large body without holding it).
  uint64_t repeat = 1;
  // Each repetition of the body is one chunk; no length is announced.
  bool chunked = false;
  // Nothing is sent until release() or the site's end: a stall.
  bool hold = false;
};

struct Request {
  std::string method;
  std::string target;  // as sent: a path, or an absolute address through a proxy
  std::string path;    // the target without scheme and authority
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (any case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// A server certificate for 127.0.0.1 and the CA that signed it, made afresh.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  static TestPki make();
};

class Site {
 public:
  // Plain HTTP, or HTTPS with `pki`'s server certificate.
  explicit Site(const TestPki* pki = nullptr);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string base() const;
  uint16_t port() const { return port_; }

  // Unscripted paths answer 404.
  void answer(const std::string& path, Answer answer);
  std::vector<Request> requests() const;
  std::vector<std::string> paths() const;
  // Lets held answers go (and every later one).
  void release();
  // Waits until `count` requests have arrived.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);
  void exchange(int fd, ssl_st* ssl);

  std::unique_ptr<Impl> impl_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<Request> log_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
};

// Clears http_proxy, https_proxy, all_proxy, no_proxy and their upper-case
// forms: a CI machine may carry proxies that would take loopback requests away.
void clear_proxy_environment();

// An updater configuration whose release site and API are `site`, for the
// account "tavorin" and the repository "agent".
upgrade::Config config_for(const Site& site);

}  // namespace fake
