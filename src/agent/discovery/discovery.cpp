/*
 * Builds this agent's DNS-SD record and keeps the shared observation map in step with what the
 * browser reports. `start` makes a random label, creates the responder with a host name that
 * carries it, announces, browses and spawns `loop`. The loop alternates between a periodic tick,
 * which re-announces a changed device name, and browse events: `resolved` goes through
 * `observation` and `record_observation`, and `removed` goes through `remove_observation`. The
 * InstanceMap lives only in the loop's frame, while the observation map is touched only under its
 * lock.
 */
#include "agent/discovery/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/log/logging.hpp"
#include "agent/network/local.hpp"
#include "protocol/error.hpp"
#include "protocol/ids.hpp"
#include "protocol/text.hpp"
#include "protocol/uuid.hpp"
#include "runtime/timeout.hpp"

namespace discovery {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavorin_agent::discovery";

// The longest prefix of valid UTF-8 `s` that fits in `max` bytes without
// splitting a character.
std::string cut_bytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The first `max` characters of text from the network, made valid first.
std::string cut_chars(std::string_view untrusted, std::size_t max) {
  const std::string text = protocol::text::sanitize_utf8(untrusted);
  std::size_t pos = 0;
  // Each decode call moves pos past one character, so pos ends as the byte length of the first max
  // characters, or of the whole text when it is shorter.
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) protocol::text::decode(text, pos);
  return text.substr(0, pos);
}

// A new random UUID in its 32-hex-digit form.
std::string instance_label() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string label;
  for (uint8_t b : protocol::new_uuid_bytes()) {
    label += kHex[b >> 4];
    label += kHex[b & 0xF];
  }
  return label;
}

asio::awaitable<void> tick(state::State& state, Responder& responder, std::string_view label,
                           std::string& registered) {
  const protocol::Device device = co_await state.device.get();
  // Only a changed name leads to a new announcement; the record is rebuilt with the same label, so
  // the instance name is kept and the responder updates only its TXT.
  if (device.name == registered) co_return;
  try {
    responder.register_service(service(device, state.tcp_port, label));
    registered = device.name;
  } catch (const std::exception& e) {
    // The next tick tries again.
    logging::debug(kTarget, "mDNS re-registration failed", {{"error", e}});
  }
}

asio::awaitable<void> resolved(state::State& state, InstanceMap& instances, const Resolved& r) {
  const std::optional<std::string> id = txt_value(r.txt, "id");
  // Events without a valid id stop here, before the device state is read; `observation` applies
  // the same test again.
  if (!id || !protocol::valid_id(*id)) co_return;
  std::string own_id = (co_await state.device.read())->id;
  std::optional<state::Observation> seen = observation(r, own_id, protocol::now_ms());
  if (!seen) co_return;
  const bool recorded = state.observations.with_lock([&](Observations& map) {
    return record_observation(instances, map, r.instance, std::move(*seen));
  });
  // A refused record (a cap is reached, or the name is held by another id) sends no notice.
  if (recorded) state.events.send();
}

void removed(state::State& state, InstanceMap& instances, const Removed& r) {
  const bool known = state.observations.with_lock(
      [&](Observations& map) { return remove_observation(instances, map, r.instance); });
  if (known) state.events.send();
}

// `registered` is the name that start announced: a rename after that is
// announced at the first tick.
asio::awaitable<void> loop(std::string label, std::string registered,
                           std::shared_ptr<state::State> state, runtime::Receiver<Event> events,
                           std::shared_ptr<Responder> responder) {
  using Clock = std::chrono::steady_clock;
  InstanceMap instances;
  auto next_tick = Clock::now();  // the first tick fires at once
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      next_tick += state->timing.discovery_tick;
      // Stepping from the previous due time keeps a steady cadence. After a stall longer than one
      // period, for example 50 s with a 20 s tick, the schedule restarts from now instead of
      // running the missed ticks back to back.
      if (next_tick <= now) next_tick = now + state->timing.discovery_tick;  // ticks missed
      co_await tick(*state, *responder, label, registered);
      continue;
    }
    auto event = co_await runtime::with_timeout(next_tick - now, events.recv());
    if (!event) continue;    // the tick is due
    if (!*event) co_return;  // the responder was shut down
    if (const auto* r = std::get_if<Resolved>(&**event)) {
      co_await resolved(*state, instances, *r);
    } else if (const auto* gone = std::get_if<Removed>(&**event)) {
      removed(*state, instances, *gone);
    }
  }
}

}  // namespace

ServiceRecord service(const protocol::Device& own, uint16_t port, std::string_view label) {
  // substr keeps at most 16 bytes, so with the 32-digit label the instance is at most 16 + 1 + 32
  // = 49 bytes and the host's first label is at most 57, both within DNS's 63-byte label limit.
  const std::string prefix = own.id.substr(0, 16);
  const std::string instance = prefix + "-" + std::string(label);
  return ServiceRecord{
      .type = std::string(kServiceType),
      .instance = instance,
      .host = "tavorin-" + instance + ".local.",
      .port = port,
      .txt = {{"id", own.id},
              {"name", cut_bytes(own.name, kMaxAnnouncedName)},
              {"os", own.platform},
              {"version", std::string(kProtocolVersion)}},
  };
}

std::optional<state::Observation> observation(const Resolved& resolved, std::string_view own_id,
                                              int64_t now_ms) {
  std::optional<std::string> id = txt_value(resolved.txt, "id");
  // Rejecting the own id keeps the agent from observing its own announcement.
  if (!id || !protocol::valid_id(*id) || *id == own_id) return std::nullopt;
  std::vector<std::string> addresses;
  for (const auto& ip : resolved.addresses) {
    // IPv6 addresses are dropped even when local; only local IPv4 addresses are kept, as strings.
    if (ip.is_v4() && network::is_local(ip)) addresses.push_back(ip.to_string());
  }
  if (addresses.empty() || resolved.port == 0) return std::nullopt;
  const std::optional<std::string> name = txt_value(resolved.txt, "name");
  const std::optional<std::string> os = txt_value(resolved.txt, "os");
  // A missing name or os falls back to a default; a fresh observation is online, unpaired and seen
  // now.
  return state::Observation{
      .device = {std::move(*id),
                 name ? cut_chars(*name, kMaxNameChars) : std::string(kUnnamedDevice),
                 os ? cut_chars(*os, kMaxPlatformChars) : std::string(kUnknownPlatform)},
      .addresses = std::move(addresses),
      .port = resolved.port,
      .online = true,
      .paired = false,
      .last_seen = now_ms,
  };
}

bool record_observation(InstanceMap& instances, Observations& observations,
                        std::string_view full_name, state::Observation seen) {
  const std::string& id = seen.device.id;
  // At 256 devices a new id is refused, while a known id can still be updated.
  if (observations.size() >= kMaxDevices && !observations.contains(id)) return false;
  const auto maps_to_id = [&](const auto& entry) { return entry.second == id; };
  // With the instance map full, only a device that already holds a name may go on, because the
  // erase below removes its old entry first and the map does not grow.
  if (instances.size() >= kMaxInstances &&
      std::none_of(instances.begin(), instances.end(), maps_to_id))
    return false;
  // A name already mapped to another id stays with it; resolving the same name again for the same
  // id passes.
  if (auto it = instances.find(full_name); it != instances.end() && it->second != id) return false;
  // Drops every older name of this device, so each id keeps one name.
  std::erase_if(instances, maps_to_id);
  instances.emplace(std::string(full_name), id);
  // id refers into seen, so the key is copied before seen is moved into the map.
  std::string key = id;
  observations.insert_or_assign(std::move(key), std::move(seen));
  return true;
}

bool remove_observation(InstanceMap& instances, Observations& observations,
                        std::string_view full_name) {
  auto it = instances.find(full_name);
  if (it == instances.end()) return false;
  // The id is taken out before erase, which destroys the entry it lives in.
  const std::string id = std::move(it->second);
  instances.erase(it);
  if (auto seen = observations.find(id); seen != observations.end()) observations.erase(seen);
  return true;
}

asio::awaitable<std::shared_ptr<Responder>> start(std::shared_ptr<state::State> state, Maker make) {
  const auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  try {
    // The label comes first: the responder's host name carries it, so that no name
    // another responder of this machine uses is ever announced or withdrawn.
    const std::string label = instance_label();
    const protocol::Device device = co_await state->device.get();
    const ServiceRecord record = service(device, state->tcp_port, label);
    std::shared_ptr<Responder> responder = make(executor, record.host);
    responder->register_service(record);
    // Browsing starts after the first announcement, and the loop owns the receiver from here on.
    runtime::Receiver<Event> events = responder->browse(kServiceType);
    // A member of the agent's task group: stopped and awaited before the runtime goes.
    const bool spawned =
        state->tasks.spawn(executor, loop(label, device.name, state, std::move(events), responder),
                           [](std::exception_ptr e) {
                             try {
                               std::rethrow_exception(e);
                             } catch (const std::exception& error) {
                               logging::error(kTarget, "discovery loop failed", {{"error", error}});
                             }
                           });
    if (!spawned) throw tavorin::Error("the agent is stopping");
    co_return responder;
  } catch (...) {
    // Every failure, of whatever type, is kept and rethrown below, so one place adds the start-up
    // context.
    failure = std::current_exception();
  }
  // The responder is gone by now: its stop is over before start-up reports.
  try {
    std::rethrow_exception(failure);
  } catch (const tavorin::Error& e) {
    // A tavorin::Error gets the context added to its own; any other std::exception is converted by
    // as_error first.
    throw e.context(std::string(kStartupFailure));
  } catch (const std::exception& e) {
    throw tavorin::as_error(e).context(std::string(kStartupFailure));
  }
}

}  // namespace discovery
