// Forgetting a remembered browser from the desktop page: its record leaves the
// registry, and the open session of a browser admitted under it ends at once.
#include <exception>
#include <utility>

#include "agent/http/answers.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/exchange.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/state/state.hpp"
#include "protocol/uuid.hpp"

namespace mobile {

namespace {

// Whether `data` holds an approved browser admitted under record `id`.
bool admitted_under(const SessionData& data, const std::string& id) {
  const auto* approved = std::get_if<Phase::Approved>(&data.phase.value);
  return approved && approved->browser.remembered && approved->browser.remembered->browser.id == id;
}

}  // namespace

asio::awaitable<http::Response> revoke_browser(StatePtr state, http::Request& request) {
  // Any accepted form of the id names the record stored under its canonical text.
  const std::string id = protocol::uuid_to_text(path_id(request));
  SessionPtr ended;
  {
    auto slot = co_await state->mobile.lock();
    auto records = co_await state->registry->records.lock();
    std::exception_ptr failure;
    try {
      co_await records->revoke(id);
    } catch (const std::exception& e) {
      failure = std::make_exception_ptr(trust_error(e));
    }
    if (failure) std::rethrow_exception(failure);
    if (*slot) {
      auto data = co_await (*slot)->data.lock();
      if (admitted_under(*data, id)) {
        (*slot)->cancel.cancel();
        ended = *slot;
      }
    }
  }  // the records, then the slot
  // Every lock is released: the end waits for a running upload of that session.
  if (ended) co_await ended->end();
  co_return http::json_response(200, to_json(co_await snapshot(*state)));
}

}  // namespace mobile
