/*
 * Turns a phone session's state into JSON text. Session::view flattens the session data's phase
 * variant and its stored files into a MobileView. The to_json overloads write that view for the
 * phone, or wrap it with the desktop's addresses, session URL and remembered browsers. Both go
 * through view_members, so phone and desktop see the same members in the same order.
 */
#include <utility>

#include "agent/mobile/session.hpp"
#include "protocol/json.hpp"

namespace mobile {

namespace json = protocol::json;

namespace {

// Writes the string when present and a JSON null otherwise, so an absent code or browser id still
// keeps its key.
void optional_string(json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

// The seven members of the phone's view, inside an object already begun.
void view_members(json::Writer& w, const MobileView& view) {
  w.key("phase").string(view.phase);
  w.key("code");
  optional_string(w, view.code);
  w.key("remembered").boolean(view.remembered);
  w.key("remembered_browser_id");
  optional_string(w, view.remembered_browser_id);
  w.key("expires_at").i64(view.expires_at);
  w.key("max_file_size").u64(view.max_file_size);
  w.key("files").begin_array();
  for (const FileInfo& file : view.files) {
    w.begin_object();
    w.key("id").string(file.id);
    w.key("name").string(file.name);
    w.key("size").u64(file.size);
    w.key("direction").string(to_string(file.direction));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string to_json(const MobileView& view) {
  json::Writer w;
  w.begin_object();
  view_members(w, view);
  w.end_object();
  return std::move(w).take();
}

std::string to_json(const DesktopView& view) {
  json::Writer w;
  w.begin_object();
  w.key("addresses").begin_array();
  for (const std::string& address : view.addresses) w.string(address);
  w.end_array();
  w.key("session");
  // A desktop with no phone session still gets the session key, as null, so its set of members
  // stays fixed.
  if (view.session) {
    w.begin_object();
    w.key("url").string(view.session->url);
    view_members(w, view.session->view);
    w.end_object();
  } else {
    w.null();
  }
  w.key("remembered_browsers").begin_array();
  for (const auto& browser : view.remembered_browsers) mobile_trust::write_json(w, browser);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

MobileView Session::view(const SessionData& data) const {
  MobileView view;
  std::visit(
      [&]<typename P>(const P& phase) {
        // if constexpr keeps the Inviting branch from reading phase.browser, so code and
        // remembered keep the view's defaults there. Any other phase type that is not Pending is
        // written as "approved".
        if constexpr (std::is_same_v<P, Phase::Inviting>) {
          view.phase = "inviting";
        } else {
          view.phase = std::is_same_v<P, Phase::Pending> ? "pending" : "approved";
          view.code = phase.browser.code;
          if constexpr (std::is_same_v<P, Phase::Approved>) {
            // Only the Approved branch reads the remembered link; the reported id is that registry
            // record's browser id.
            if (phase.browser.remembered) {
              view.remembered = true;
              view.remembered_browser_id = phase.browser.remembered->browser.id;
            }
          }
        }
      },
      data.phase.value);
  // These two come from the Session itself, not from data, and are the same whatever the phase.
  view.expires_at = expires_at;
  view.max_file_size = max_file_size;
  for (const StoredFile& file : data.files) {
    view.files.push_back({file.id, file.name, file.size, file.direction});
  }
  return view;
}

}  // namespace mobile
