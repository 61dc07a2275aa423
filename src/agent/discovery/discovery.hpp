#pragma once
// DNS-SD discovery: this agent announces one instance of "_tavorin._tcp.local."
// carrying its device id, name, platform and protocol version, and every valid
// instance it resolves on the network becomes an observation in
// `State.observations` (an address book only: identities are proved by the
// handshake, never here).
//
// `start` creates the responder through a `Maker` (the avahi-core stack in the
// agent, a fake in tests), announces, browses and spawns the discovery loop,
// which runs until the browse channel closes after the responder's shutdown.
// The loop re-announces a renamed device at its tick (20 s, the first at once;
// `State.timing.discovery_tick`). It takes one lock at a time and sends each
// change notice after the observation lock is released.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/discovery/responder.hpp"
#include "agent/state/state.hpp"
#include "protocol/records.hpp"

namespace discovery {

inline constexpr std::string_view kServiceType = "_tavorin._tcp.local.";
inline constexpr std::string_view kProtocolVersion = "0.2.0";
inline constexpr std::string_view kStartupFailure =
    "mDNS startup failed; --no-mdns permits explicitly configured peers";
inline constexpr std::size_t kMaxDevices = 256;        // device ids in the observation map
inline constexpr std::size_t kMaxInstances = 256;      // instance names in the instance map
inline constexpr std::size_t kMaxAnnouncedName = 250;  // bytes
inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxPlatformChars = 32;
inline constexpr std::string_view kUnnamedDevice = "Tavorin device";
inline constexpr std::string_view kUnknownPlatform = "unknown";

// Instance full name → device id; only the discovery loop holds one.
using InstanceMap = std::map<std::string, std::string, std::less<>>;
using Observations = std::map<std::string, state::Observation, std::less<>>;

// The announced record: instance "<first 16 of the id>-<label>", host
// "tavorin-<first 16>-<label>.local.", the peer port, and the TXT entries id,
// name (cut to 250 bytes at a character boundary), os and version, in that order.
ServiceRecord service(const protocol::Device& own, uint16_t port, std::string_view label);

// The observation a resolved instance stands for, or nothing when it is to be
// ignored: no valid TXT `id`, the own id, no local IPv4 address, port 0. Names
// and platforms from the network are made valid UTF-8 before they are cut.
std::optional<state::Observation> observation(const Resolved& resolved, std::string_view own_id,
                                              int64_t now_ms);

// Records `seen` under `full_name` unless a cap or another device's claim on the
// name refuses it; keeps only the newest instance name of a device. The caller
// holds the observation map's lock. True when recorded.
bool record_observation(InstanceMap& instances, Observations& observations,
                        std::string_view full_name, state::Observation seen);

// Forgets the instance and the observation it made; false when it was unknown.
bool remove_observation(InstanceMap& instances, Observations& observations,
                        std::string_view full_name);

// Makes a fresh instance label, creates the responder with `make` (for the
// record's host name), announces this agent, browses and spawns the loop into
// `State.tasks` on the caller's executor. Returns the responder handle that the
// graceful shutdown stops. Every failure is thrown
// with the context "mDNS startup failed; --no-mdns permits explicitly configured
// peers" over the responder's error, after the responder has been dropped.
boost::asio::awaitable<std::shared_ptr<Responder>> start(std::shared_ptr<state::State> state,
                                                         Maker make);

}  // namespace discovery
