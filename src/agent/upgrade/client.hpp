#pragma once
// The one HTTP client of the updater (and of the update helper's health poll):
// a GET through libcurl that follows no redirect, verifies TLS peers and host
// names against the system store (plus an optional CA file) with no way to
// turn that off, speaks only http and https, and bounds the whole request,
// from the name lookup to the last byte of the body, by one time-out.
//
// Every call blocks its thread; run it on the blocking pool. `global_init`
// must run once in `main` before any thread starts.
//
// Failures of the exchange itself (the "client's errors") throw
// tavorin::Error with a message "GET <url>: <cause>", the cause being one of
//   "timed out after N ms"
//   "TLS failure: <detail>"
//   "http status N"                     (any status of 400 or above)
//   "redirect refused (http status N)"  (any 3xx; its target is never requested)
//   "body over N bytes"                 (get_text only)
//   "stopped"                           (the options' stop was set)
//   or libcurl's description of a connection or name-lookup failure.
// An exception thrown by a `Body` ends the transfer and comes out unchanged.
//
// A request whose `stop` is set ends within about a second, whatever the
// other side does (a stall included): libcurl asks about it at least once a
// second in every phase, name lookup and connection included.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace upgrade {

// Initialises libcurl for the whole process; throws when it cannot.
void global_init();

// What a GET hands its answer to, as it arrives.
class Body {
 public:
  virtual ~Body() = default;
  // Called once with the final status (below 300) before any byte of the body,
  // also when the body is empty. Throwing refuses the answer.
  virtual void begin(long status) = 0;
  // One piece of the body, at most 65,536 bytes. Throwing ends the transfer.
  virtual void feed(std::span<const std::uint8_t> piece) = 0;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{0};
  std::optional<std::filesystem::path> ca_file{};
  // Proxies come from the environment (http_proxy, https_proxy, all_proxy,
  // no_proxy) unless switched off.
  bool proxies = true;
  // Shared with whoever stops the agent; read from the thread that blocks.
  std::shared_ptr<const std::atomic<bool>> stop{};
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Sends GET with the extra header lines ("Name: value"; "Name:" alone drops
  // a header libcurl would add). libcurl's own headers are Host and
  // "Accept: */*"; it sends no User-Agent and asks for no content encoding,
  // and a body sent with one anyway is delivered as it came.
  void get(const std::string& url, const std::vector<std::string>& headers, Body& body) const;

  // The whole body of a 200 answer, at most `limit` bytes; any other status
  // below 300 throws `status_error`.
  std::string get_text(const std::string& url, const std::vector<std::string>& headers,
                       size_t limit, std::string_view status_error) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace upgrade
