// The phone listener: its routes, its guard, the page files and the task that
// serves it until the session ends.
#include "agent/mobile/listener.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/http/answers.hpp"
#include "agent/http/guard.hpp"
#include "agent/http/server.hpp"
#include "agent/log/logging.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/mobile.hpp"
#include "runtime/race.hpp"

namespace mobile {

namespace {

using http::Request;
using http::Response;
using PhoneHandler = asio::awaitable<Response> (*)(SessionPtr, Request&);

void add_phone_headers(Response& response) {
  http::add_security_headers(response, kPhonePolicy);
}

Response rejection_answer(int status) {
  if (status == 413) return errors::kTooLarge.answer();
  return MobileError(static_cast<std::uint16_t>(status), errors::kRejected.message()).answer();
}

// An error answer of the framework (or anything not exactly JSON) becomes a
// MobileError answer with its status; nothing of it survives.
void rewrite_phone_rejection(Response& response) {
  if (response.status < 400 || response.status > 599) return;
  if (exact_header(response.headers, "content-type", "application/json")) return;
  response = rejection_answer(response.status);
}

// The handler raced against the session's end; the end is looked at first, so
// a handler that finished in the same instant as the cancellation still loses.
asio::awaitable<Response> until_ended(SessionPtr session, Request& request,
                                      const http::Handler& next) {
  auto outcome = co_await runtime::race(next(request), session->cancel.cancelled());
  if (session->cancel.is_cancelled()) co_return errors::kEnded.answer();
  if (auto& answer = std::get<0>(outcome.values)) co_return std::move(*answer);
  std::rethrow_exception(outcome.errors[0]);
}

// Whether the request carries the claiming browser's session cookie: the phone's
// connections keep their place and may pause longer than a stranger's.
asio::awaitable<bool> shows_cookie(Session& session, const Request& request) {
  if (request.headers.count("cookie") == 0) co_return false;
  auto data = co_await session.data.lock();
  co_return session.shows_browser(request.headers, data->phase);
}

asio::awaitable<Response> guarded(SessionPtr session, Request& request, const http::Handler& next) {
  const bool origin_required =
      (request.method != "GET" && request.method != "HEAD") || request.headers.count("origin") > 0;
  Response response;
  if (!exact_header(request.headers, "host", session->host) ||
      (origin_required && !exact_header(request.headers, "origin", session->origin))) {
    response = errors::kRejected.answer();
  } else if (!session->live()) {
    response = errors::kEnded.answer();
  } else {
    if (co_await shows_cookie(*session, request)) request.prove_connection();
    response = co_await until_ended(session, request, next);
  }
  rewrite_phone_rejection(response);
  add_phone_headers(response);
  co_return response;
}

// A phone handler whose failures answer as MobileErrors: no other text leaves
// the phone listener. The framework's refusals pass to the router, whose plain
// answer the guard rewrites; an abandoned handler's cancellation passes as well.
http::Handler phone(const SessionPtr& session, PhoneHandler handler) {
  return [session, handler](Request& request) -> asio::awaitable<Response> {
    try {
      co_return co_await handler(session, request);
    } catch (const MobileError& e) {
      co_return e.answer();
    } catch (const http::Rejection&) {
      throw;
    } catch (const std::exception& e) {
      if (session->cancel.is_cancelled()) throw;
      co_return MobileError::io(e).answer();
    }
  };
}

Response file_answer(const std::string& bytes, std::string_view type) {
  Response response;
  response.headers.add("content-type", std::string(type));
  response.body = bytes;
  return response;
}

// Ends the serving at the first of the session's cancellation, its deadline
// and the agent's stop of the serving task; at the deadline the session is
// ended first.
asio::awaitable<void> end_signal(SessionPtr session) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, session->deadline);
  try {
    auto first = co_await (session->cancel.cancelled() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_await session->end();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

ClosedNotice::~ClosedNotice() {
  closed_.cancel();
}

Response phone_rejection(int status) {
  Response response = rejection_answer(status);
  add_phone_headers(response);
  return response;
}

asio::awaitable<Response> page(SessionPtr session, Request&) {
  co_return file_answer(session->assets.index, "text/html; charset=utf-8");
}

asio::awaitable<Response> script(SessionPtr session, Request&) {
  co_return file_answer(session->assets.script, "text/javascript; charset=utf-8");
}

asio::awaitable<Response> stylesheet(SessionPtr session, Request&) {
  co_return file_answer(session->assets.style, "text/css; charset=utf-8");
}

http::Middleware protect(SessionPtr session) {
  return [session = std::move(session)](Request& request, const http::Handler& next) {
    return guarded(session, request, next);
  };
}

http::Router phone_routes(const SessionPtr& session) {
  http::Router r;
  r.add("GET", "/mobile/", phone(session, page));
  r.add("GET", "/mobile/main.js", phone(session, script));
  r.add("GET", "/mobile/style.css", phone(session, stylesheet));
  r.add("POST", "/mobile/claim", phone(session, claim), {.body_limit = kClaimLimit});
  r.add("GET", "/mobile/state", phone(session, mobile_view));
  r.add("POST", "/mobile/files", phone(session, receive),
        {.body_limit = session->max_file_size + kFileBodyMargin});
  r.add("GET", "/mobile/files/{id}", phone(session, deliver));
  r.layer(protect(session));
  return r;
}

http::Handler phone_router(const SessionPtr& session) {
  return phone_routes(session).service();
}

asio::any_io_executor io_executor(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  return ex;
}

asio::awaitable<void> serve(SessionPtr session, MobileListener listener, http::Handler router,
                            Pace pace) {
  try {
    http::ServerOptions options;
    options.rejection = phone_rejection;
    options.progress_time = pace.progress;
    options.proved_progress_time = pace.proved_progress;
    // The phone needs a handful; one other host must not take the rest, and
    // waits for more in a line of its own, beside the phone's.
    options.max_per_address = kPerAddressLimit;
    options.line_per_address = kPerAddressLimit;
    http::Server server(io_executor(co_await asio::this_coro::executor), std::move(listener.socket),
                        std::move(router), options);
    server.hold_until_closed(std::move(listener.closed));
    server.start();
    co_await end_signal(session);
    // From here the task ends by itself, within the drain's bound: the agent's
    // stop waits for it, and a task it cancelled mid-drain would leave its
    // connections parked on a server that no longer runs.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    server.drain();
    co_await server.drained_within(kDrainLimit);
  } catch (const std::exception& e) {
    logging::warn("tavorin_agent::mobile", "mobile listener closed", {{"error", e}});
  }
  co_await session->end();
}

}  // namespace mobile
