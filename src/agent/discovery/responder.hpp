#pragma once
// The multicast DNS responder and browser as discovery sees it: a small
// interface with two makers, the embedded avahi-core stack (avahi.hpp) and the
// fake of the tests. The responder runs on a thread of its own; it reaches the
// discovery loop only through the browse channel, whose events arrive in the
// order the responder saw them.
//
// Who blocks: `register_service` and `browse` take the responder's lock for a
// moment (never across the network); `shutdown` only starts the stop and never
// waits for it. Everything the responder refuses is thrown as tavorin::Error.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "runtime/channel.hpp"

namespace discovery {

// One TXT entry as it leaves: key and value, written "key=value".
struct TxtEntry {
  std::string key;
  std::string value;
  bool operator==(const TxtEntry&) const = default;
};

// The announced service instance.
struct ServiceRecord {
  std::string type;      // "_tavorin._tcp.local."
  std::string instance;  // instance name (a single DNS label)
  std::string host;      // host name, ending in ".local."
  uint16_t port = 0;
  std::vector<TxtEntry> txt;  // in the order they are announced
  bool operator==(const ServiceRecord&) const = default;
};

// A browsed instance was resolved (again). `addresses` is the union over every
// interface it was seen on; `txt` holds the raw TXT strings ("key=value", or a
// bare "key"), in the order received. Names are the responder's full instance
// name text, the same for resolved and removed.
struct Resolved {
  std::string instance;
  std::vector<boost::asio::ip::address> addresses;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

// A browsed instance has gone from every interface.
struct Removed {
  std::string instance;
};

using Event = std::variant<Resolved, Removed>;

// The responder's answer once it has stopped: empty when it stopped cleanly.
struct Stopped {
  std::string error;
};

class Responder {
 public:
  virtual ~Responder() = default;

  // Announces `record`, or, once one is announced, updates it in place: the same
  // instance name (or the one the responder picked after a name collision) with
  // the new TXT, no goodbye. Throws when the responder refuses the record.
  virtual void register_service(const ServiceRecord& record) = 0;

  // Starts browsing `type` (e.g. "_tavorin._tcp.local."). The receiver closes when
  // the responder has been shut down. Throws when the browser cannot be made.
  virtual runtime::Receiver<Event> browse(std::string_view type) = 0;

  // Starts the stop: the receiver gets one `Stopped` when the responder has sent
  // its goodbyes and freed everything, and then closes. Throws when the request is
  // refused (a second request, say).
  virtual runtime::Receiver<Stopped> shutdown() = 0;
};

// Creates a responder that announces this host as `host_name` (ending in
// ".local.", unique to this run, so that its goodbyes never withdraw the records of
// another responder on the machine) and delivers its events through `executor`.
// Throws when it cannot be created (its port held exclusively, no network stack).
using Maker = std::function<std::shared_ptr<Responder>(const boost::asio::any_io_executor& executor,
                                                       std::string_view host_name)>;

// The browse channel's feeding end for responders running on threads of their
// own: `push` never blocks, and the events reach the channel in push order
// through tasks posted to the executor. `close` closes the channel after the
// events pushed before it. Thread-safe, on the executor's own threads too and
// under the caller's locks: nothing of the feeding task runs inside `push` or
// `close`. The queue may be closed and destroyed after the executor's context
// is gone (a responder's stop that outlives its limit), so `executor` is the
// context's own executor, not a strand, whose destruction needs the context;
// pushing needs the context running.
class EventQueue {
 public:
  EventQueue(const boost::asio::any_io_executor& executor, runtime::Sender<Event> sender);
  void push(Event event);
  void close();

  struct Core;  // shared with the task that feeds the channel

 private:
  std::shared_ptr<Core> core_;
};

// The value of the first TXT string whose key equals `key` without regard to
// ASCII case (DNS-SD's rule); nothing when there is none or it has no "=".
std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key);

}  // namespace discovery
