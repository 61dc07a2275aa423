#include "agent/state/handshakes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace state {

struct Handshakes::Core {
  Core(const Limits& limits, Clock::duration grace, std::function<Clock::time_point()> clock)
      : places(rules(limits, grace), clock), capacity(limits.capacity), now(std::move(clock)) {}

  static runtime::Places::Rules rules(const Limits& limits, Clock::duration grace) {
    runtime::Places::Rules r;
    r.capacity = limits.capacity;
    r.per_address = limits.per_address;
    r.grace = grace;
    r.line_per_address = limits.line_per_address;
    r.lines_total = limits.lines_total;
    return r;
  }

  void waits(Id id, Clock::time_point at) { places.waits(id, at); }

  runtime::Places places;
  const std::size_t capacity;
  const std::function<Clock::time_point()> now;
  // Whom to tell that their place was taken; each goes with its `Place`, so
  // that a place given back for good never reads as taken.
  std::mutex mutex;
  std::map<Id, runtime::WatchSender<bool>> taken;
  // The addresses of the connections in lines.
  std::map<Id, std::string> arrived;
};

Handshakes::Place::Place(std::shared_ptr<Core> core, Id id, std::string address,
                         runtime::WatchReceiver<bool> taken)
    : core_(std::move(core)), id_(id), address_(std::move(address)), taken_(std::move(taken)) {}

Handshakes::Place::~Place() {
  core_->places.leave(id_);
  std::optional<runtime::WatchSender<bool>> sender;
  {
    std::lock_guard lock(core_->mutex);
    if (const auto it = core_->taken.find(id_); it != core_->taken.end()) {
      sender.emplace(std::move(it->second));
      core_->taken.erase(it);
    }
  }
  // Dropped outside the lock: it wakes whoever waits on it.
}

void Handshakes::Place::progressed() {
  core_->waits(id_, core_->now());
}

void Handshakes::Place::proved() {
  core_->places.prove(id_);
}

void Handshakes::Place::give_back() {
  // Listed for the user: what it came for has come, so its place was no waste.
  core_->places.stops_waiting(id_);
  core_->places.leave(id_);
}

boost::asio::awaitable<void> Handshakes::Place::taken() {
  // Only a taking sends; the sender goes only with this place.
  co_await taken_.changed();
}

Handshakes::Handshakes(Limits limits, Clock::duration grace, std::function<Clock::time_point()> now)
    : core_(std::make_shared<Core>(limits, grace, std::move(now))) {}

Handshakes::Served Handshakes::serve() {
  runtime::Places::Moves moves = core_->places.serve();
  Served served;
  served.refused = moves.dropped.size();
  served.taken = moves.taken.size();
  served.held_back = moves.held_back;
  served.look_again = moves.look_again;
  std::vector<runtime::WatchSender<bool>> to_tell;
  {
    std::lock_guard lock(core_->mutex);
    for (const Id id : moves.taken) {
      if (const auto it = core_->taken.find(id); it != core_->taken.end()) {
        to_tell.push_back(std::move(it->second));
        core_->taken.erase(it);
      }
    }
    for (const Id id : moves.dropped) core_->arrived.erase(id);
    for (const Id id : moves.admitted) {
      const auto from = core_->arrived.find(id);
      std::string address = from == core_->arrived.end() ? std::string() : std::move(from->second);
      if (from != core_->arrived.end()) core_->arrived.erase(from);
      auto [sender, receiver] = runtime::make_watch(false);
      core_->taken.emplace(id, std::move(sender));
      served.admitted.emplace_back(id, std::unique_ptr<Place>(new Place(
                                           core_, id, std::move(address), std::move(receiver))));
    }
  }
  // Outside the lock: a send wakes the session that waits on it.
  for (auto& sender : to_tell) sender.send(true);
  to_tell.clear();
  // Admitted together, waited on alike: of equals the first to arrive goes first.
  const auto at = core_->now();
  for (const auto& admitted : served.admitted) core_->waits(admitted.first, at);
  served.dropped = std::move(moves.dropped);
  return served;
}

Handshakes::Id Handshakes::arrive(std::string_view address) {
  // Under the lock, so that no serve admits it before its address is known.
  std::lock_guard lock(core_->mutex);
  const Id id = core_->places.arrive(address);
  core_->arrived.emplace(id, std::string(address));
  return id;
}

void Handshakes::spoke(Id id) {
  core_->places.spoke(id);
}

void Handshakes::leave(Id id) {
  core_->places.leave(id);
  std::lock_guard lock(core_->mutex);
  core_->arrived.erase(id);
}

runtime::Notify::Ticket Handshakes::listen() const {
  return core_->places.listen();
}

boost::asio::awaitable<void> Handshakes::changed(runtime::Notify::Ticket ticket) {
  return core_->places.changed(ticket);
}

std::size_t Handshakes::size() const {
  return core_->places.held();
}

std::size_t Handshakes::available() const {
  return core_->capacity - std::min(core_->capacity, size());
}

std::size_t Handshakes::waiting() const {
  return core_->places.waiting();
}

std::size_t Handshakes::addresses() const {
  return core_->places.addresses();
}

std::size_t Handshakes::held_by(std::string_view address) const {
  return core_->places.held_by(address);
}

}  // namespace state
