// The desktop's side of the phone session: finding and showing it, opening and
// closing it, and the routes under "/api/v1/mobile".
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/files/partial.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/extract.hpp"
#include "agent/http/guard.hpp"
#include "agent/log/logging.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/listener.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/state/state.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"

namespace mobile {

namespace {

namespace json = protocol::json;
using http::Request;
using http::Response;
using tcp = asio::ip::tcp;

// The body of POST /api/v1/mobile; an address that is not strict dotted
// decimal is JSON of the wrong shape (422).
struct OpenRequest {
  // Stored as parse_ipv4 returns it; open looks it up in addresses() and binds the phone listener
  // to it.
  std::uint32_t address = 0;

  static OpenRequest read(const json::Value& v) {
    OpenRequest r;
    json::read_struct(v, "struct OpenRequest", {{"address", [&](const json::Value& x) {
                                                   auto parsed = parse_ipv4(json::read_string(x));
                                                   // The failure points at the value's own position, so
                                                   // the error names the address field's text.
                                                   if (!parsed)
                                                     json::fail("invalid IPv4 address syntax",
                                                                x.begin);
                                                   r.address = *parsed;
                                                 }}});
    return r;
  }
};

// The desktop's approval: the code must equal the pending browser's comparison code. remember
// starts true, and while it stays true approve registers the browser in the records.
struct Approval {
  std::string code;
  bool remember = true;

  static Approval read(const json::Value& v) {
    Approval r;
    json::read_struct(
        v, "struct Approval",
        {{"code", [&](const json::Value& x) { r.code = json::read_string(x); }},
         {"remember", [&](const json::Value& x) { r.remember = json::read_bool(x); }, true}});
    return r;
  }
};

// A fresh UUID without its dashes, used both for the invite and for the session cookie's name.
std::string hex_uuid() {
  std::string text = protocol::new_uuid();
  std::erase(text, '-');
  return text;
}

// Reads the whole file in 64 KiB chunks until read returns 0 and retries reads that EINTR cut
// short. On failure, errno is saved before close, since close may change it.
std::string read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw tavorin::Error::io(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw tavorin::Error::io(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A listening socket on `address`, port 0, close-on-exec from its creation.
tcp::acceptor bind_phone_listener(const asio::any_io_executor& ex, std::uint32_t address) {
  // The socket is made close-on-exec at creation, so no child started in between inherits it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw tavorin::Error::io(errno);
  tcp::acceptor acceptor(ex);
  // Until assign succeeds, the acceptor does not own the descriptor, so it is closed here by hand.
  // After that, a failed bind or listen closes it through the acceptor.
  try {
    acceptor.assign(tcp::v4(), fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Port 0 lets the kernel pick a free port. open reads it back through local_endpoint to build
  // the session's host.
  acceptor.bind(tcp::endpoint(asio::ip::address_v4(address), 0));
  acceptor.listen();
  return acceptor;
}

Response view_answer(const DesktopView& view) {
  return http::json_response(200, to_json(view));
}

// Ends a session that is over but still in the slot, and waits for its socket.
asio::awaitable<void> retire(const SessionPtr& old) {
  co_await old->end();
  co_await old->closed.cancelled();
}

asio::awaitable<Response> open(StatePtr state, std::filesystem::path web_dir,
                               std::chrono::milliseconds length, Request& request) {
  const OpenRequest body = co_await http::json_body<OpenRequest>(request);
  {
    // The slot's lock is held for the whole setup, so two concurrent opens cannot both fill the
    // slot. A live session refuses the open, and an ended one still in the slot is retired first.
    auto slot = co_await state->mobile.lock();
    if (*slot && (*slot)->live()) throw errors::kAlreadyOpen;
    if (*slot) co_await retire(*slot);

    std::vector<std::uint32_t> available;
    try {
      available = addresses();
    } catch (const std::exception& e) {
      throw MobileError::io(e);
    }
    // binary_search needs addresses() to return ascending order. Only an address the machine
    // currently has is accepted.
    if (!std::ranges::binary_search(available, body.address)) throw errors::kNoAddress;

    Assets assets = co_await load_assets(web_dir / "mobile");

    const auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>();
    tcp::acceptor listener(ex);
    try {
      listener = bind_phone_listener(ex, body.address);
      const tcp::endpoint bound = listener.local_endpoint();
      session->host = ipv4_text(body.address) + ":" + std::to_string(bound.port());
    } catch (const std::exception& e) {
      throw MobileError::io(e);
    }
    session->origin = "http://" + session->host;
    // The invite rides in the URL's fragment, which browsers do not send in requests. The phone's
    // page has to post it to the claim route itself.
    const std::string invite = hex_uuid();

    session->url = session->origin + "/mobile/#" + invite;
    session->cookie = "tavorin_mobile_" + hex_uuid();
    session->registry = state->registry;
    // The same length gives both a wall-clock expiry in ms, for the views, and a steady-clock
    // deadline, for cookie max ages.
    session->expires_at = protocol::now_ms() + length.count();
    session->deadline = Clock::now() + length;
    session->data_dir = state->data_dir;
    session->spool_dir = state->data_dir / "spool";
    session->assets = std::move(assets);
    // The session was just made and nobody else holds its data's lock, so try_lock succeeds here.
    // value() would throw if it did not.
    session->data.try_lock().value()->phase.value = Phase::Inviting{invite};
    {
      // The settings stay read-locked while the download folder is prepared, so the folder checked
      // is the one recorded in the session.
      auto settings = co_await state->settings.read();
      const std::filesystem::path download_dir = settings->download_dir;
      try {
        // As for a received file: a folder on a disk not mounted is not made
        // beside its mount point.
        auto ready = [&session, &download_dir] {
          files::ready_download_folder(session->files_context(), download_dir);
        };
        co_await runtime::run_blocking(runtime::blocking_pool(), std::move(ready));
      } catch (const std::exception& e) {
        throw MobileError::io(e);
      }
      session->download_dir = download_dir;
      // Whatever the settings allow, a phone upload is capped at kSizeCap. For example, a setting
      // above kSizeCap still yields kSizeCap.
      session->max_file_size = std::min<std::uint64_t>(settings->max_file_size, kSizeCap);
      auto device = co_await state->device.read();
      session->draft_prefix = ".tavorin-mobile-" + device->id + "-";
    }

    MobileListener phone{std::make_shared<ClosedNotice>(session->closed), std::move(listener)};
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const Pace pace{duration_cast<milliseconds>(state->timing.phone_progress),
                    duration_cast<milliseconds>(state->timing.phone_pause)};
    // In the agent's tasks: the stop waits for the serving to end before the
    // runtime goes, which would otherwise leave it parked on its own server.
    if (!state->tasks.spawn(io_executor(ex),
                            serve(session, std::move(phone), phone_router(session), pace)))
      throw MobileError::io(tavorin::Error("the agent is stopping"));
    *slot = session;
  }
  // snapshot takes the slot's lock itself, so it is called only after the block above has released
  // it.
  co_return view_answer(co_await snapshot(*state));
}

// Only MobileError becomes its own answer; any other exception passes on to the caller.
asio::awaitable<Response> wrap(asio::awaitable<Response> handler) {
  try {
    co_return co_await std::move(handler);
  } catch (const MobileError& e) {
    co_return e.answer();
  }
}

}  // namespace

// The three page files are read on the blocking pool. Any failure is logged as a summed warning
// and then reported as kPageUnavailable, since the try's co_return is the only normal exit.
asio::awaitable<Assets> load_assets(std::filesystem::path folder) {
  auto read = [folder] {
    return Assets{read_whole(folder / "index.html"), read_whole(folder / "main.js"),
                  read_whole(folder / "style.css")};
  };
  try {
    co_return co_await runtime::run_blocking(runtime::blocking_pool(), std::move(read));
  } catch (const std::exception& e) {
    logging::summed(logging::Level::warn, "tavorin_agent::mobile",
                    "mobile page assets are unavailable", {}, {{"failures", 1u}},
                    logging::failure_interval, {{"error", e}});
  }
  throw errors::kPageUnavailable;
}

// The slot's lock is released before liveness is checked. The shared pointer returned keeps the
// session alive for the caller, even if the slot is later replaced.
asio::awaitable<SessionPtr> current_session(state::State& state) {
  SessionPtr session;
  {
    auto slot = co_await state.mobile.lock();
    session = *slot;
  }
  if (!session || !session->live()) throw errors::kEnded;
  co_return session;
}

// The session's data is read under the slot's lock. The remembered browsers are read under the
// records' lock alone, after the slot's lock is released.
asio::awaitable<DesktopView> snapshot(state::State& state) {
  DesktopView view;
  {
    auto slot = co_await state.mobile.lock();
    if (*slot && (*slot)->live()) {
      const Session& session = **slot;
      auto data = co_await (*slot)->data.lock();
      view.session = DesktopSession{session.url, session.view(*data)};
    }
  }
  {
    auto records = co_await state.registry->records.lock();
    view.remembered_browsers = records->list(protocol::now_ms());
  }
  try {
    for (const std::uint32_t address : addresses()) view.addresses.push_back(ipv4_text(address));
  } catch (const std::exception&) {
    // Shown as no addresses; the open reports the failure when it matters.
  }
  co_return view;
}

asio::awaitable<Response> desktop_view(StatePtr state, Request& request) {
  // This GET checks the agent token header itself, before building any view.
  if (!exact_header(request.headers, http::kTokenHeader, state->token)) throw errors::kRejected;
  co_return view_answer(co_await snapshot(*state));
}

asio::awaitable<Response> close(StatePtr state, Request&) {
  co_await shutdown(*state);
  co_return view_answer(co_await snapshot(*state));
}

// The approval is checked under the records' and then the data's lock, so a claim cannot change
// the phase between the code check and the move to Approved.
asio::awaitable<Response> approve(StatePtr state, Request& request) {
  const Approval body = co_await http::json_body<Approval>(request);
  SessionPtr session = co_await current_session(*state);
  {
    auto records = co_await session->registry->records.lock();
    auto data = co_await session->data.lock();
    if (!session->live()) throw errors::kEnded;
    const auto* pending = std::get_if<Phase::Pending>(&data->phase.value);
    if (pending == nullptr) throw errors::kNotAwaiting;
    if (body.code != pending->browser.code) throw errors::kCodeMismatch;
    // The pending browser is copied, so a failed registration leaves the Pending phase as it was.
    Browser browser = pending->browser;
    if (body.remember) {
      try {
        std::string token = new_token();
        const std::int64_t now = protocol::now_ms();
        RememberedBrowser record = co_await records->register_browser(browser.name, token, now);
        browser.remembered = RememberedCredential{std::move(record), std::move(token)};
      } catch (const std::exception& e) {
        throw trust_error(e);
      }
    }
    // register_browser is awaited, so liveness is checked again before the phase becomes Approved.
    if (!session->live()) throw errors::kEnded;
    data->phase.value = Phase::Approved{std::move(browser)};
  }
  co_return view_answer(co_await snapshot(*state));
}

void desktop_routes(http::Router& router, StatePtr state, std::filesystem::path web_dir,
                    std::chrono::milliseconds session_length) {
  using Desktop = asio::awaitable<Response> (*)(StatePtr, Request&);
  // Adapts the plain handlers to the router, binding the shared state and passing each result
  // through wrap.
  const auto with_state = [state](Desktop handler) -> http::Handler {
    return [state, handler](Request& request) { return wrap(handler(state, request)); };
  };
  router.add("GET", "/api/v1/mobile", with_state(desktop_view));
  // open also needs the web folder and the session length, so it gets a lambda of its own instead
  // of with_state.
  router.add("POST", "/api/v1/mobile",
             [state, web_dir = std::move(web_dir), session_length](Request& request) {
               return wrap(open(state, web_dir, session_length, request));
             });
  router.add("DELETE", "/api/v1/mobile", with_state(close));
  router.add("POST", "/api/v1/mobile/approve", with_state(approve));
  router.add("DELETE", "/api/v1/mobile/browsers/{id}", with_state(revoke_browser));
  router.add("POST", "/api/v1/mobile/files", with_state(stage));
  router.add("GET", "/api/v1/mobile/files/{id}", with_state(receipt));
}

}  // namespace mobile
