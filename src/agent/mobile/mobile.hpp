#pragma once
// The phone session's operations: finding the live session, the desktop's view,
// the computer's private addresses, exact header and cookie tests, and the
// handlers of both listeners.
//
// Desktop handlers (loopback listener, behind the local guard) take the shared
// state; phone handlers (the session's own listener, behind `mobile::protect`)
// take the session. Every failure is a `MobileError` (agent/mobile/error.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"
#include "agent/http/router.hpp"
#include "agent/mobile/session.hpp"

namespace state {
class State;
}

namespace mobile {

namespace asio = boost::asio;
using StatePtr = std::shared_ptr<state::State>;
using SessionPtr = std::shared_ptr<Session>;

// How long a session lasts; tests shorten it.
inline constexpr std::chrono::milliseconds kSessionLength{600'000};

// --- Finding and showing the session (no failure but the ones named) ---

// The live session in the slot, or 410 "mobile session ended". Never changes the slot.
asio::awaitable<SessionPtr> current_session(state::State& state);
// The desktop's view after the caller's own work, with every lock released.
// Never fails: a failed interface enumeration only empties `addresses`.
asio::awaitable<DesktopView> snapshot(state::State& state);

// --- Pure helpers ---

// The computer's private IPv4 addresses (10/8, 172.16/12, 192.168/16), sorted by
// value, without duplicates; throws the enumeration's I/O error.
std::vector<std::uint32_t> addresses();
// The private ones of `all`, sorted and without duplicates (host byte order).
std::vector<std::uint32_t> private_addresses(std::vector<std::uint32_t> all);
std::string ipv4_text(std::uint32_t address);
// Strict dotted decimal: four values 0-255 without leading zeros or blanks.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Exactly one header `name` whose value equals `expected` byte for byte.
bool exact_header(const http::Headers& headers, std::string_view name, std::string_view expected);
// The value of the one cookie `name` across all Cookie headers; nothing when
// absent or given twice.
std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name);
// A device word and a browser word from the User-Agent ("iPhone Safari", "Browser").
std::string browser_name(const http::Headers& headers);
// The comparison code of 16 random UUID bytes: bytes 12-15 big-endian mod 10^6, six digits.
std::string comparison_code(const std::array<std::uint8_t, 16>& uuid);
// Whole seconds from `now` to `deadline`, at least 1.
std::int64_t session_max_age(Clock::time_point deadline, Clock::time_point now);
// Whole seconds from `now_ms` to `expires_at_ms`, at least 1.
std::int64_t remember_max_age(std::int64_t expires_at_ms, std::int64_t now_ms);
// name=value; Path=/mobile/; HttpOnly; SameSite=Strict; Max-Age=seconds
std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age);
// 64 lowercase hex digits of a fresh key pair's private half.
std::string new_token();

// --- Opening and ending ---

// Desktop routes under "/api/v1/mobile" on the shared state; `session_length`
// is the length of every session opened through them.
void desktop_routes(http::Router& router, StatePtr state, std::filesystem::path web_dir,
                    std::chrono::milliseconds session_length = kSessionLength);

// The phone listener's routes and guard on `session` (no fallback), before
// they become a service: docs/api.md is checked against them.
http::Router phone_routes(const SessionPtr& session);
// `phone_routes(session).service()`.
http::Handler phone_router(const SessionPtr& session);

// Reads index.html, main.js and style.css of `folder`; 503 "mobile page is
// unavailable" after a WARN "mobile page assets are unavailable".
asio::awaitable<Assets> load_assets(std::filesystem::path folder);

// --- The guard of the phone listener ---
http::Middleware protect(SessionPtr session);

// --- Desktop handlers ---
asio::awaitable<http::Response> desktop_view(StatePtr state, http::Request& request);
asio::awaitable<http::Response> approve(StatePtr state, http::Request& request);
asio::awaitable<http::Response> close(StatePtr state, http::Request& request);
// Phone file exchange and forgetting a browser (built beside this module).
asio::awaitable<http::Response> stage(StatePtr state, http::Request& request);
asio::awaitable<http::Response> receipt(StatePtr state, http::Request& request);
asio::awaitable<http::Response> revoke_browser(StatePtr state, http::Request& request);

// --- Phone handlers ---
asio::awaitable<http::Response> page(SessionPtr session, http::Request& request);
asio::awaitable<http::Response> script(SessionPtr session, http::Request& request);
asio::awaitable<http::Response> stylesheet(SessionPtr session, http::Request& request);
asio::awaitable<http::Response> claim(SessionPtr session, http::Request& request);
asio::awaitable<http::Response> mobile_view(SessionPtr session, http::Request& request);
// Phone file exchange (built beside this module).
asio::awaitable<http::Response> receive(SessionPtr session, http::Request& request);
asio::awaitable<http::Response> deliver(SessionPtr session, http::Request& request);

}  // namespace mobile
