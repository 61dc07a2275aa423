#include "agent/discovery/responder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace discovery {

namespace asio = boost::asio;

// One task at a time moves the queued events into the channel, waiting there when
// the loop is behind, so the responder's thread never waits for the loop. The
// `pumping` flag alone keeps it to one task, and so the events in order: the core
// owns nothing of the executor's context (a strand would), because a responder's
// stop may drop the last reference after the context is gone.
struct EventQueue::Core {
  Core(const asio::any_io_executor& ex, runtime::Sender<Event> s)
      : executor(ex), sender(std::move(s)) {}
  const asio::any_io_executor executor;
  std::mutex mutex;
  std::deque<Event> items;
  bool pumping = false;
  bool closed = false;
  std::optional<runtime::Sender<Event>> sender;  // only the pump touches it while pumping
};

namespace {

asio::awaitable<void> pump(std::shared_ptr<EventQueue::Core> core);

}  // namespace

EventQueue::EventQueue(const asio::any_io_executor& executor, runtime::Sender<Event> sender)
    : core_(std::make_shared<Core>(executor, std::move(sender))) {}

void EventQueue::push(Event event) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->items.push_back(std::move(event));
    if (core_->pumping) return;
    core_->pumping = true;
  }
  // Started in a handler of its own, never here: avahi reports what it knows
  // already on the thread that asks it to browse, one of the context's, where
  // co_spawn runs the pump's first step inline, and that step takes the
  // queue's lock (and would run under the caller's poll lock besides).
  asio::post(core_->executor,
             [core = core_] { asio::co_spawn(core->executor, pump(core), asio::detached); });
}

void EventQueue::close() {
  std::optional<runtime::Sender<Event>> last;  // dropped after the lock is released
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
    if (!core_->pumping) last.swap(core_->sender);
  }
}

namespace {

asio::awaitable<void> pump(std::shared_ptr<EventQueue::Core> core) {
  for (;;) {
    std::optional<Event> next;
    std::optional<runtime::Sender<Event>> last;
    {
      std::lock_guard lock(core->mutex);
      if (core->items.empty()) {
        core->pumping = false;
        if (core->closed) last.swap(core->sender);
        co_return;
      }
      next.emplace(std::move(core->items.front()));
      core->items.pop_front();
    }
    if (!co_await core->sender->send(std::move(*next))) {
      // The loop is gone: nobody will read what is left.
      std::lock_guard lock(core->mutex);
      core->items.clear();
    }
  }
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> txt_value(const std::vector<std::string>& txt, std::string_view key) {
  for (const std::string& entry : txt) {
    const size_t eq = entry.find('=');
    const std::string_view entry_key = std::string_view(entry).substr(0, eq);
    if (!same_key(entry_key, key)) continue;
    if (eq == std::string::npos) return std::nullopt;
    return entry.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace discovery
