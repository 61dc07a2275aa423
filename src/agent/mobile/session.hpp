#pragma once
// One open phone session, as far as the shared state and the shutdown need it.
#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/mutex.hpp"

namespace state {
class State;
}

namespace mobile {

class Session {
 public:
  // Cancelled when the session ends: uploads and downloads in progress stop.
  runtime::CancellationToken cancel;
  // Cancelled when the session's phone listener has been dropped at the end of
  // its serving, i.e. its socket is closed.
  runtime::CancellationToken closed;
  // At most one upload at a time; end() waits for it.
  runtime::AsyncMutex upload_lock;

  // Cancels the session, waits for the upload in progress to let go and discards
  // the session's files. Leaves `State.mobile` alone; never fails.
  boost::asio::awaitable<void> end();
};

// Takes the open session out of `State.mobile`, ends it and waits until its
// listener has closed, all under the slot's lock. Never fails.
boost::asio::awaitable<void> shutdown(state::State& state);

}  // namespace mobile
