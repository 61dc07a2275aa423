#pragma once
// A local API with a phone session, seen from both sides: the desktop through the
// loopback API, the phone through raw HTTP to the session's own listener. Runs
// only inside the network namespace of tests/support/netns-run.sh, where
// 10.77.0.1 and 172.16.77.1 are local private addresses.
#include <optional>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "protocol/json.hpp"

namespace phone_test {

using api_test::AgentOptions;
using api_test::ApiAgent;
using api_test::ApiLog;
using http::test::Client;
using http::test::Reply;

inline constexpr const char* kAddress = "10.77.0.1";
inline constexpr const char* kIndex =
    "<!doctype html><title>phone</title><script src=\"main.js\"></script>";
inline constexpr const char* kScript = "console.log('phone');\n";
inline constexpr const char* kStyle = "body { margin: 0 }\n";

// Writes the phone page's three files into the agent's web folder.
void write_page(const ApiAgent& agent);

protocol::json::Value parsed(const Reply& reply);
const protocol::json::Value* member(const protocol::json::Value& value, std::string_view name);
// A string member's text, or "(absent)".
std::string text(const protocol::json::Value& value, std::string_view name);

bool lower_hex(std::string_view text, std::size_t size);

// A Set-Cookie value with exactly the phone's attributes, its name `prefix` and
// `suffix` lowercase hex digits, its value 64 lowercase hex digits.
struct SetCookie {
  std::string name;
  std::string value;
  long long max_age = 0;
};
std::optional<SetCookie> read_set_cookie(const std::string& value, std::string_view prefix,
                                         std::size_t suffix);

// "name=value" of a Set-Cookie value.
std::string cookie_pair(const std::string& set_cookie);

// The phone side of an open session.
struct Phone {
  std::string address;
  unsigned short port = 0;
  std::string invite;

  std::string host() const { return address + ":" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }

  // A request with `lines` as its header lines (nothing added), `body` after it.
  static std::string raw(const std::string& method, const std::string& target,
                         const std::vector<std::string>& lines, const std::string& body = "");
  // The headers the phone page sends: Host always, Origin for a POST, then `extra`.
  std::string request(const std::string& method, const std::string& target,
                      std::vector<std::string> extra = {}, const std::string& body = "") const;
  Reply send(const std::string& request, bool head = false) const;

  // POST /mobile/claim with this invite (or `invite`), a JSON body and `extra` headers.
  Reply claim(std::vector<std::string> extra = {},
              std::optional<std::string> invite = std::nullopt) const;
  Reply state(std::vector<std::string> extra = {}) const;
  // Whether a TCP connect to the listener succeeds.
  bool accepts() const;
};

// Opens a session on `address` through the desktop API; fails the test unless 200.
Phone open_phone(const ApiAgent& agent, const std::string& address = kAddress);
// The phone side of the session an opening's answer shows.
Phone opened_phone(const Reply& reply, const std::string& address = kAddress);
Reply approve(const ApiAgent& agent, const std::string& code, std::optional<bool> remember = {});
// GET /api/v1/mobile with the token.
Reply desktop(const ApiAgent& agent);

}  // namespace phone_test
