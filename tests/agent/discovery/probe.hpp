#pragma once
// Helpers of the tests that run the real responder inside network namespaces.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "agent/discovery/responder.hpp"
#include "runtime/support.hpp"
#include "runtime/timeout.hpp"

namespace discovery_test {

// The next event of kind T that `match` accepts, or nothing when `limit` passes or
// the channel closes first.
template <typename T>
std::optional<T> next_event(runtime::test::Runtime& rt, runtime::Receiver<discovery::Event>& events,
                            const std::function<bool(const T&)>& match,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto got = rt.run(runtime::test::task(
        [&]() -> boost::asio::awaitable<std::optional<std::optional<discovery::Event>>> {
          co_return co_await runtime::with_timeout(left, events.recv());
        }));
    if (!got || !*got) return std::nullopt;
    if (const T* e = std::get_if<T>(&**got); e && match(*e)) return *e;
  }
}

// Binds UDP port 5353 of the calling thread's namespace without SO_REUSEADDR,
// as a responder that wants the port to itself does. The descriptor.
inline int hold_mdns_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind UDP 5353");
  }
  return fd;
}

}  // namespace discovery_test
