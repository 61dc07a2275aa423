#pragma once
// Blocking work started on the pool now and awaited later, so that the next
// network read overlaps it (one piece of a file written and hashed while the
// next arrives, or read while the last goes out). The work must own what it
// touches: a caller that unwinds before awaiting leaves the job running on its
// own until it is done.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "protocol/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/pool.hpp"

namespace http {

template <typename T>
class PoolJob {
 public:
  // Starts `work()` (returning T) on the blocking pool. Throws "blocking pool is
  // not running" when the pool refuses work.
  template <typename F>
  static PoolJob start(F work) {
    auto [sender, receiver] = runtime::make_channel<Outcome>(1);
    auto ticket = runtime::blocking_pool().admit();
    const auto executor = ticket.executor();
    // The ticket goes with the work: the pool's shutdown waits for it.
    boost::asio::post(executor, [work = std::move(work), sender = std::move(sender),
                                 ticket = std::move(ticket)]() mutable {
      Outcome outcome;
      try {
        outcome.value.emplace(work());
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      sender.try_send(std::move(outcome));
    });
    return PoolJob(std::move(receiver));
  }

  // The work's result, or its exception rethrown. Once only.
  boost::asio::awaitable<T> result() {
    std::optional<Outcome> outcome = co_await receiver_.recv();
    if (!outcome) throw tavorin::Error("blocking task was lost");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    co_return std::move(*outcome->value);
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  explicit PoolJob(runtime::Receiver<Outcome> receiver) : receiver_(std::move(receiver)) {}
  runtime::Receiver<Outcome> receiver_;
};

}  // namespace http
