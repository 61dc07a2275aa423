#pragma once
// How long the agent waits for what. The defaults are the product's;
// tests shorten them through `Init` so that time-outs take milliseconds.
#include <chrono>

namespace state {

struct Timing {
  using duration = std::chrono::steady_clock::duration;

  // Secure transport: the whole handshake, and each record written.
  duration handshake = std::chrono::seconds(10);
  duration write = std::chrono::seconds(20);
  // An inbound handshake keeps its place from every newcomer for this long
  // from its admission, once: a paired device's handshake, or a new device's
  // way to its listed pairing request, over a slow Wi-Fi link (a few round
  // trips of 100 ms and the work on each message), with room to spare. It also
  // sets the pace at which places change hands (see state/handshakes.hpp).
  duration handshake_grace = std::chrono::seconds(1);

  // Dialling and reconnection.
  duration connect = std::chrono::seconds(3);    // TCP connect, per address
  duration reconnect = std::chrono::seconds(3);  // reconnect period, first tick at once

  // The peer session.
  duration hello = std::chrono::seconds(5);   // wait for the peer's Hello
  duration ready = std::chrono::seconds(10);  // wait for the peer's Ready

  // Pairing.
  duration commitment = std::chrono::seconds(10);  // the whole commitment exchange
  duration decision = std::chrono::seconds(120);   // both users' decisions, gate and pin
  // A stranger's listed request keeps its place this long: a user comparing
  // the code. Its address's next request waits `pairing_penalty` after one that
  // ended unapproved, doubled with each repeat up to the cap
  // (state/pairing_room.hpp).
  duration pairing_hold = std::chrono::seconds(30);
  duration pairing_penalty = std::chrono::seconds(2);
  duration pairing_penalty_cap = std::chrono::minutes(10);

  // The peer engine.
  duration tick = std::chrono::seconds(2);      // flush and heartbeat period
  duration silence = std::chrono::seconds(20);  // a peer silent this long is dropped
  duration resend = std::chrono::seconds(15);   // a chunk in flight is not streamed again sooner
  // What a session's teardown could not save (a full disk) is tried again this often.
  duration settle_retry = std::chrono::seconds(1);
  // A wake while chats of the last flush are unacknowledged waits for their
  // acknowledgements, but never longer than this after the peer's last one.
  duration ack_wait = std::chrono::milliseconds(100);

  // Lines a flood would repeat are summed: at most one per this period.
  duration removal_log = std::chrono::seconds(1);     // "oldest finished history removed"
  duration handshake_log = std::chrono::seconds(60);  // "peer handshakes at their limit"
  duration pairing_log = std::chrono::seconds(60);    // "pairing requests held back"
  duration stream_log = std::chrono::seconds(60);     // "transfer stream starting", per peer
  duration space_log = std::chrono::seconds(60);      // "history could not be saved"

  // The phone listener: a body read or answer write without progress, for a
  // stranger's connection and for one that has shown the session cookie.
  duration phone_progress = std::chrono::seconds(30);
  duration phone_pause = std::chrono::seconds(120);

  // The local API: how long a list waits for its turn to be written.
  duration list_wait = std::chrono::seconds(30);

  // DNS-SD.
  duration discovery_tick = std::chrono::seconds(20);  // re-announcement check, first at once
  duration mdns_shutdown = std::chrono::seconds(3);    // wait for the responder's stop
};

}  // namespace state
