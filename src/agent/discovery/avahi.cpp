#include "agent/discovery/avahi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "agent/log/logging.hpp"
#include "protocol/error.hpp"

namespace discovery {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavorin_agent::discovery";
constexpr std::string_view kLocal = ".local.";

tavorin::Error avahi_error(int code) {
  return tavorin::Error(avahi_strerror(code));
}

// avahi speaks of "_tavorin._tcp" in the default domain and of host labels.
std::string without_local(std::string_view name) {
  if (name.ends_with(kLocal)) name.remove_suffix(kLocal.size());
  return std::string(name);
}

struct StringList {
  AvahiStringList* list = nullptr;
  StringList() = default;
  StringList(StringList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  StringList& operator=(StringList&&) = delete;
  ~StringList() { avahi_string_list_free(list); }
};

// avahi prepends to its lists and serialises them back to front: adding the
// entries in record order puts them on the wire in record order.
StringList txt_list(const ServiceRecord& record) {
  StringList txt;
  for (const TxtEntry& e : record.txt) {
    const std::string entry = e.key + "=" + e.value;
    txt.list = avahi_string_list_add_arbitrary(
        txt.list, reinterpret_cast<const uint8_t*>(entry.data()), entry.size());
  }
  return txt;
}

// Received lists come back to front: this gives the wire order.
std::vector<std::string> txt_strings(AvahiStringList* list) {
  std::vector<std::string> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    out.emplace(out.begin(), reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                avahi_string_list_get_size(l));
  }
  return out;
}

void validate(const ServiceRecord& record) {
  if (!record.type.ends_with(kLocal) ||
      !avahi_is_valid_service_type_strict(without_local(record.type).c_str()))
    throw avahi_error(AVAHI_ERR_INVALID_SERVICE_TYPE);
  if (!avahi_is_valid_service_name(record.instance.c_str()))
    throw avahi_error(AVAHI_ERR_INVALID_SERVICE_NAME);
  for (const TxtEntry& e : record.txt) {
    if (e.key.empty() || e.key.find('=') != std::string::npos ||
        e.key.size() + 1 + e.value.size() > 255)
      throw avahi_error(AVAHI_ERR_INVALID_RECORD);
  }
}

std::string full_name(const char* name, const char* type, const char* domain) {
  std::array<char, AVAHI_DOMAIN_NAME_MAX> buffer{};
  if (avahi_service_name_join(buffer.data(), buffer.size(), name, type, domain) < 0) return {};
  return buffer.data();
}

struct Core;

// One resolver: one instance as seen on one interface.
struct Resolution {
  Resolution(Core& core, std::string instance) : core(core), instance(std::move(instance)) {}
  ~Resolution() {
    if (resolver != nullptr) avahi_s_service_resolver_free(resolver);
  }
  Core& core;
  const std::string instance;
  AvahiSServiceResolver* resolver = nullptr;
  bool found = false;
  std::optional<asio::ip::address> address;
  uint16_t port = 0;
  std::vector<std::string> txt;
};

using Instance = std::map<AvahiIfIndex, std::unique_ptr<Resolution>>;

// Everything below the phase flag is touched only with the poll lock held: by
// avahi's callbacks, by calls from other threads, and by the thread that made the
// stack before its poll started or after it stopped.
struct Core {
  explicit Core(const asio::any_io_executor& ex) : executor(ex) {}
  const asio::any_io_executor executor;

  std::mutex phase;
  bool stopping = false;

  AvahiThreadedPoll* poll = nullptr;
  bool poll_started = false;
  AvahiServer* server = nullptr;
  bool running = false;  // the server is in its running state
  AvahiSEntryGroup* group = nullptr;
  std::optional<ServiceRecord> wanted;
  std::string name;  // the instance name in use: avahi's alternative after a collision
  AvahiSServiceBrowser* browser = nullptr;
  std::map<std::string, Instance> instances;
  std::optional<EventQueue> queue;
};

class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

void group_changed(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                   void* data);

// Announces the wanted record once the server runs: into a fresh group, or as a
// TXT update of the committed one (same name, no goodbye). An avahi error code.
int publish(Core& c) {
  if (!c.wanted || !c.running) return AVAHI_OK;
  const StringList txt = txt_list(*c.wanted);
  const std::string type = without_local(c.wanted->type);
  if (c.group != nullptr && !avahi_s_entry_group_is_empty(c.group)) {
    return avahi_server_update_service_txt_strlst(c.server, c.group, AVAHI_IF_UNSPEC,
                                                  AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE,
                                                  c.name.c_str(), type.c_str(), nullptr, txt.list);
  }
  if (c.group == nullptr) {
    c.group = avahi_s_entry_group_new(c.server, group_changed, &c);
    if (c.group == nullptr) return avahi_server_errno(c.server);
  }
  const int added = avahi_server_add_service_strlst(
      c.server, c.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_COOKIE, c.name.c_str(),
      type.c_str(), nullptr, nullptr, c.wanted->port, txt.list);
  if (added < 0) return added;
  return avahi_s_entry_group_commit(c.group);
}

void publish_or_log(Core& c) {
  if (const int error = publish(c); error < 0)
    logging::debug(kTarget, "mDNS registration failed", {{"error", avahi_strerror(error)}});
}

void group_changed(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                   void* data) {
  Core& c = *static_cast<Core*>(data);
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Peers know a device by its TXT id, so any free name will do; it is kept
    // for the updates that follow.
    char* alternative = avahi_alternative_service_name(c.name.c_str());
    c.name = alternative;
    avahi_free(alternative);
    logging::debug(kTarget, "mDNS instance name collision", {{"name", c.name}});
    c.server = server;
    c.group = group;
    avahi_s_entry_group_reset(group);
    publish_or_log(c);
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    logging::debug(kTarget, "mDNS registration failed",
                   {{"error", avahi_strerror(avahi_server_errno(server))}});
  }
}

// May run inside avahi_server_new, before `c.server` is set.
void server_changed(AvahiServer* server, AvahiServerState state, void* data) {
  Core& c = *static_cast<Core*>(data);
  c.server = server;
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      c.running = true;
      publish_or_log(c);
      break;
    case AVAHI_SERVER_COLLISION: {
      c.running = false;
      if (c.group != nullptr) avahi_s_entry_group_reset(c.group);
      char* alternative = avahi_alternative_host_name(avahi_server_get_host_name(server));
      logging::debug(kTarget, "mDNS host name collision", {{"name", alternative}});
      avahi_server_set_host_name(server, alternative);
      avahi_free(alternative);
      break;
    }
    case AVAHI_SERVER_REGISTERING:
      // The host's records are being probed again: the service is added anew once
      // they run.
      c.running = false;
      if (c.group != nullptr) avahi_s_entry_group_reset(c.group);
      break;
    case AVAHI_SERVER_FAILURE:
      c.running = false;
      logging::debug(kTarget, "mDNS responder failed",
                     {{"error", avahi_strerror(avahi_server_errno(server))}});
      break;
    default:
      break;
  }
}

// The instance as a whole: the union of its addresses over every interface, the
// port and TXT of the resolution that just changed.
Resolved resolved_event(const Instance& instance, const Resolution& latest) {
  Resolved event{latest.instance, {}, latest.port, latest.txt};
  for (const auto& [iface, r] : instance) {
    if (!r->found || !r->address) continue;
    if (std::find(event.addresses.begin(), event.addresses.end(), *r->address) ==
        event.addresses.end())
      event.addresses.push_back(*r->address);
  }
  return event;
}

void resolver_changed(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                      const char*, const char*, const char*, const char*,
                      const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                      AvahiLookupResultFlags, void* data) {
  Resolution& r = *static_cast<Resolution*>(data);
  if (event != AVAHI_RESOLVER_FOUND) {
    logging::debug(kTarget, "mDNS resolution failed", {{"instance", r.instance}});
    return;
  }
  r.found = true;
  r.address.reset();
  if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address->data.ipv4.address, bytes.size());
    r.address = asio::ip::address_v4(bytes);
  }
  r.port = port;
  r.txt = txt_strings(txt);
  auto it = r.core.instances.find(r.instance);
  if (it != r.core.instances.end() && r.core.queue)
    r.core.queue->push(resolved_event(it->second, r));
}

void browser_changed(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type,
                     const char* domain, AvahiLookupResultFlags, void* data) {
  Core& c = *static_cast<Core*>(data);
  if (event == AVAHI_BROWSER_FAILURE) {
    logging::debug(kTarget, "mDNS browsing failed",
                   {{"error", avahi_strerror(avahi_server_errno(c.server))}});
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const std::string key = full_name(name, type, domain);
  if (key.empty()) return;
  if (event == AVAHI_BROWSER_NEW) {
    Instance& instance = c.instances[key];
    if (instance.contains(iface)) return;
    Resolution& r = *instance.emplace(iface, std::make_unique<Resolution>(c, key)).first->second;
    // Kept alive: it reports again whenever the instance changes. Its first report
    // may come before this call returns.
    r.resolver =
        avahi_s_service_resolver_new(c.server, iface, protocol, name, type, domain,
                                     AVAHI_PROTO_INET, AvahiLookupFlags(0), resolver_changed, &r);
    if (r.resolver == nullptr) {
      instance.erase(iface);
      if (instance.empty()) c.instances.erase(key);
    }
    return;
  }
  auto it = c.instances.find(key);
  if (it == c.instances.end()) return;
  Instance& instance = it->second;
  instance.erase(iface);
  if (instance.empty()) {
    c.instances.erase(it);
    if (c.queue) c.queue->push(Removed{key});
    return;
  }
  // Still seen elsewhere: what is left of it.
  for (const auto& [other, r] : instance) {
    if (r->found) {
      if (c.queue) c.queue->push(resolved_event(instance, *r));
      break;
    }
  }
}

void log_from_avahi(AvahiLogLevel, const char* text) {
  logging::debug(kTarget, text);
}

// The descriptors the process holds, from /proc/self/fd.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// avahi does not promise close-on-exec; a child spawned later must inherit none of
// its sockets. Marking a descriptor that another thread opened meanwhile is
// harmless: every descriptor of the agent is close-on-exec.
void close_new_on_exec(const std::set<int>& before) {
  for (int fd : open_descriptors()) {
    if (fd <= 2 || before.contains(fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Starts the poll thread with SIGINT and SIGTERM blocked: they belong to the
// agent's shutdown watcher.
int start_poll(AvahiThreadedPoll* poll) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const int started = avahi_threaded_poll_start(poll);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Frees the stack: the group, browser and resolvers under the lock, then the poll
// is stopped from this (other) thread and the server freed, which sends the
// goodbyes. Then the browse channel closes after what it already holds.
void free_stack(Core& c) {
  if (c.poll_started) {
    PollLock lock(c.poll);
    // Nothing is announced again while the stack goes down.
    c.wanted.reset();
    c.running = false;
    c.instances.clear();
    if (c.browser != nullptr) avahi_s_service_browser_free(std::exchange(c.browser, nullptr));
    if (c.group != nullptr) avahi_s_entry_group_free(std::exchange(c.group, nullptr));
  }
  if (c.poll_started) avahi_threaded_poll_stop(c.poll);
  c.poll_started = false;
  if (c.server != nullptr) avahi_server_free(std::exchange(c.server, nullptr));
  if (c.poll != nullptr) avahi_threaded_poll_free(std::exchange(c.poll, nullptr));
}

void close_events(Core& c) {
  if (c.queue) c.queue->close();
}

bool claim_stop(Core& c) {
  std::lock_guard lock(c.phase);
  return !std::exchange(c.stopping, true);
}

class AvahiResponder final : public Responder {
 public:
  explicit AvahiResponder(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~AvahiResponder() override {
    if (!claim_stop(*core_)) return;  // the shutdown thread holds the core
    free_stack(*core_);
    close_events(*core_);
  }

  void register_service(const ServiceRecord& record) override {
    validate(record);
    const std::lock_guard phase(core_->phase);
    if (core_->stopping) throw tavorin::Error("mDNS responder is shut down");
    PollLock lock(core_->poll);
    if (core_->name.empty()) core_->name = record.instance;
    core_->wanted = record;
    if (const int error = publish(*core_); error < 0) throw avahi_error(error);
  }

  runtime::Receiver<Event> browse(std::string_view type) override {
    const std::lock_guard phase(core_->phase);
    if (core_->stopping) throw tavorin::Error("mDNS responder is shut down");
    PollLock lock(core_->poll);
    if (core_->queue) throw tavorin::Error("mDNS browsing has already started");
    auto [sender, receiver] = runtime::make_channel<Event>(64);
    core_->queue.emplace(core_->executor, std::move(sender));
    // Resolved instances may be reported before this call returns.
    core_->browser = avahi_s_service_browser_new(core_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                 without_local(type).c_str(), nullptr,
                                                 AvahiLookupFlags(0), browser_changed, core_.get());
    if (core_->browser == nullptr) {
      const int error = avahi_server_errno(core_->server);
      core_->queue.reset();
      core_->instances.clear();
      throw avahi_error(error);
    }
    return std::move(receiver);
  }

  runtime::Receiver<Stopped> shutdown() override {
    if (!claim_stop(*core_)) throw tavorin::Error("mDNS responder is already shut down");
    auto [sender, receiver] = runtime::make_channel<Stopped>(1);
    // Not an executor thread, not the blocking pool that the process joins at
    // exit: a stack that hangs here cannot keep the agent from ending.
    try {
      std::thread([core = core_, reply = std::move(sender)]() mutable {
        free_stack(*core);
        close_events(*core);
        // The reply lets the agent end its runtime: this thread holds nothing of
        // the responder from then on.
        core.reset();
        reply.try_send(Stopped{});
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(core_->phase);
      core_->stopping = false;
      throw tavorin::Error("cannot start the mDNS shutdown");
    }
    return std::move(receiver);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::string txt_wire(const ServiceRecord& record) {
  const StringList txt = txt_list(record);
  std::string wire(avahi_string_list_serialize(txt.list, nullptr, 0), '\0');
  wire.resize(avahi_string_list_serialize(txt.list, wire.data(), wire.size()));
  return wire;
}

std::shared_ptr<Responder> make_avahi_responder(const asio::any_io_executor& executor,
                                                std::string_view host_name) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(log_from_avahi); });

  auto core = std::make_shared<Core>(executor);
  const std::set<int> before = open_descriptors();
  core->poll = avahi_threaded_poll_new();
  if (core->poll == nullptr) {
    close_new_on_exec(before);
    throw tavorin::Error("cannot create the mDNS event loop");
  }

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.host_name = avahi_strdup(without_local(host_name).c_str());
  config.use_ipv4 = 1;
  config.use_ipv6 = 0;  // only IPv4 addresses are ever used
  config.publish_hinfo = 0;
  config.publish_workstation = 0;  // it would announce the MAC address
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.disallow_other_stacks = 0;  // the machine's own responder may share port 5353
  config.publish_addresses = 1;
  config.publish_aaaa_on_ipv4 = 0;
  config.publish_a_on_ipv6 = 0;
  config.add_service_cookie = 0;
  int error = AVAHI_OK;
  AvahiServer* server = avahi_server_new(avahi_threaded_poll_get(core->poll), &config,
                                         server_changed, core.get(), &error);
  avahi_server_config_free(&config);
  close_new_on_exec(before);
  if (server == nullptr) {
    avahi_threaded_poll_free(std::exchange(core->poll, nullptr));
    throw avahi_error(error);
  }
  core->server = server;
  if (start_poll(core->poll) < 0) {
    free_stack(*core);
    throw tavorin::Error("cannot start the mDNS thread");
  }
  core->poll_started = true;
  return std::make_shared<AvahiResponder>(std::move(core));
}

}  // namespace discovery
