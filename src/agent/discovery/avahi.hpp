#pragma once
// The embedded avahi-core responder: multicast DNS on IPv4 in this process, on
// avahi's threaded poll, with no daemon and no D-Bus.
//
// It announces the host under the name it is made with (no HINFO, no workstation
// service, no domain or wide-area publishing) and shares UDP port 5353 with other
// responders that allow it. The record is registered once the stack runs, and again
// whenever the stack falls back to registering; after a name collision avahi's
// alternative name is kept for later updates. An update changes the TXT of the
// announced instance in place. Browsing keeps one resolver per instance and
// interface, so a changed instance resolves again.
//
// Threads: calls take avahi's poll lock for a moment; avahi's callbacks never block
// and hand their events to the executor. `shutdown` works on a thread of its own:
// it frees the group, the browser and the resolvers, stops the poll, frees the
// server (which sends the goodbyes), then answers and closes the browse channel.
// Dropping the last handle without a shutdown does the same before it returns.
// avahi-core's own messages go to the agent's log at DEBUG (target
// "tavorin_agent::discovery"). Every descriptor it opens is close-on-exec, and its
// thread never takes SIGINT or SIGTERM.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/discovery/responder.hpp"

namespace discovery {

// The maker the agent uses. Throws tavorin::Error with avahi's text when the
// stack cannot start (port 5353 held exclusively by another program, say).
std::shared_ptr<Responder> make_avahi_responder(const boost::asio::any_io_executor& executor,
                                                std::string_view host_name);

// The TXT record's data as it goes on the wire: each entry "key=value" after its
// length byte, in the record's order.
std::string txt_wire(const ServiceRecord& record);

}  // namespace discovery
