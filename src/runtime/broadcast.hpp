#pragma once
// The change broadcast: empty notices from one sender to any number of receivers.
// Sending never waits and is fine without receivers. Each receiver sees the notices
// sent after it subscribed; of those, the newest `capacity` are retained for it. A
// receiver that fell further behind first learns how many it missed, then receives
// the retained ones. After the sender is gone a receiver drains what is retained for
// it and then learns the channel is closed.
//
// A receive takes a notice when it is chosen, and is cancellation-safe under Asio's
// `||`, `race` and `with_timeout`: a receive whose cancellation arrives, even in the
// same instant as the send that chose it, takes nothing and throws
// operation_aborted; the notice stays for the next receive and is never lost
// uncounted.
//
// A receive reads and advances its Receiver object across the wait: the Receiver
// must not be moved or destroyed while a receive on it is pending.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace runtime {

struct BroadcastEvent {
  enum class Kind {
    notice,  // one notice
    lagged,  // `missed` notices were dropped for this receiver; the retained ones follow
    closed,  // the sender is gone and nothing is left
    empty,   // (try_recv only) nothing to take now
  };
  Kind kind;
  std::uint64_t missed = 0;
};

class Broadcast {
  struct Core;

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // Waits for the next event. Cancellation (operation_aborted) consumes nothing,
    // even when it comes with the notice (see above).
    boost::asio::awaitable<BroadcastEvent> recv();
    BroadcastEvent try_recv();

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Core> core, std::uint64_t next);
    BroadcastEvent take();  // with the core's mutex held
    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;  // sequence number of the next notice to deliver
  };

  explicit Broadcast(std::size_t capacity = 64);
  // Closes the channel: receivers drain, then see `closed`.
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends one notice to every current receiver without waiting; false when there was
  // no receiver (callers ignore that).
  bool send();
  Receiver subscribe();
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace runtime
