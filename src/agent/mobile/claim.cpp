// The phone's claim of the session and its state poll.
#include <utility>

#include "agent/http/extract.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/mobile.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"

namespace mobile {

namespace {

namespace json = protocol::json;
using http::Request;
using http::Response;

// The phone's claim body: only the invite, which claim compares with the invite held in the
// session's Inviting phase.
struct Claim {
  std::string invite;

  static Claim read(const json::Value& v) {
    Claim r;
    json::read_struct(v, "struct Claim",
                      {{"invite", [&](const json::Value& x) { r.invite = json::read_string(x); }}});
    return r;
  }
};

Response view_answer(const Session& session, const SessionData& data) {
  return http::json_response(200, to_json(session.view(data)));
}

}  // namespace

// The registry's records are locked before the session's data, the same order mobile_view and
// approve use. The body is read before either lock is taken, and liveness is checked only once
// both are held, because the session may have ended while this waited.
asio::awaitable<Response> claim(SessionPtr session, Request& request) {
  const Claim body = co_await http::json_body<Claim>(request);
  auto records = co_await session->registry->records.lock();
  auto data = co_await session->data.lock();
  if (!session->live()) throw errors::kEnded;
  const auto* inviting = std::get_if<Phase::Inviting>(&data->phase.value);
  // Only the Inviting phase with the same invite is accepted. Once a claim moves the phase to
  // Pending or Approved, a second claim with that invite is rejected, so one invite admits one
  // browser.
  if (inviting == nullptr || inviting->invite != body.invite) throw errors::kRejected;

  Browser browser;
  try {
    browser.token = new_token();
    browser.code = comparison_code(protocol::new_uuid_bytes());
  } catch (const std::exception& e) {
    throw trust_error(e);
  }
  const std::int64_t now = protocol::now_ms();
  std::optional<RememberedBrowser> known;
  // A remember cookie that the records still find, as of now, is renewed and carried into the
  // browser as its remembered credential.
  std::optional<std::string> remember_token =
      cookie_value(request.headers, session->registry->cookie);
  if (remember_token) known = records->find(*remember_token, now);
  browser.name = browser_name(request.headers);
  if (known) {
    try {
      RememberedBrowser renewed = co_await records->renew(known->id, now);
      browser.remembered = RememberedCredential{std::move(renewed), std::move(*remember_token)};
    } catch (const std::exception& e) {
      throw trust_error(e);
    }
  }
  // The renewal is awaited, so the session may have ended in the meantime, and liveness is checked
  // again before the phase changes.
  if (!session->live()) throw errors::kEnded;

  const std::int64_t max_age = session_max_age(session->deadline, Clock::now());
  std::string cookie = set_cookie(session->cookie, browser.token, max_age);
  // A remembered browser goes straight to Approved. Any other waits in Pending until the desktop
  // approves its comparison code.
  if (browser.remembered) {
    data->phase.value = Phase::Approved{std::move(browser)};
  } else {
    data->phase.value = Phase::Pending{std::move(browser)};
  }
  Response response = view_answer(*session, *data);
  response.headers.add("set-cookie", std::move(cookie));
  co_return response;
}

asio::awaitable<Response> mobile_view(SessionPtr session, Request& request) {
  auto records = co_await session->registry->records.lock();
  auto data = co_await session->data.lock();
  if (!session->live()) throw errors::kEnded;
  session->authorize_browser(request.headers, data->phase);
  Response response = view_answer(*session, *data);
  const auto* approved = std::get_if<Phase::Approved>(&data->phase.value);
  if (approved != nullptr && approved->browser.remembered) {
    const RememberedCredential& credential = *approved->browser.remembered;
    const std::int64_t now = protocol::now_ms();
    // The record is looked up again on every poll. Once it is gone or expired, the whole session
    // is cancelled rather than only this answer refused.
    if (!records->contains(credential.browser.id, now)) {
      // Forgotten or expired: the remembered browser has no business here any more.
      session->cancel.cancel();
      throw errors::kEnded;
    }
    // Each poll sets the remember cookie again, with a max age taken from the record's own expiry,
    // so the cookie follows the renewals.
    const std::int64_t max_age = remember_max_age(credential.browser.expires_at, now);
    response.headers.set("set-cookie",
                         set_cookie(session->registry->cookie, credential.token, max_age));
  }
  co_return response;
}

}  // namespace mobile
