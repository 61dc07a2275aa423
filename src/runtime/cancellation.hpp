#pragma once
// A sticky cancellation token: once cancelled it stays cancelled. Copies are cheap and
// share one state, so any holder may cancel and every holder sees it.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

class CancellationToken {
  struct Core;

 public:
  CancellationToken();

  // Idempotent; wakes every task waiting in `cancelled()`.
  void cancel() const;
  bool is_cancelled() const;
  // Returns once the token is cancelled (at once if it already is). Cancelling the
  // waiting task throws operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

 private:
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace runtime
