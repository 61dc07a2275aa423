/*
 * Helpers that the phone tests share, seen from both sides of a session. On the desktop side,
 * open_phone posts an opening through the local API, approve sends the comparison code, and
 * desktop reads the session view. opened_phone turns an opening reply into a Phone by parsing the
 * address, port and invite out of the session URL. A Phone builds raw HTTP requests with the
 * headers the phone page sends, and send opens a new connection for every request. The JSON and
 * cookie readers return a fixed "(absent)" text, nullptr or nullopt instead of throwing, so a bad
 * reply fails an expectation rather than stopping the test.
 */
#include "phone_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace phone_test {

namespace json = protocol::json;

// Writes in binary mode, so each file's bytes are exactly kIndex, kScript or kStyle, which tests
// compare with served bodies byte for byte.
void write_page(const ApiAgent& agent) {
  const auto dir = agent.data_dir() / "web" / "mobile";
  std::filesystem::create_directories(dir);
  for (const auto& [name, content] :
       {std::pair{"index.html", kIndex}, {"main.js", kScript}, {"style.css", kStyle}}) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
}

json::Value parsed(const Reply& reply) {
  return json::parse(reply.body);
}

// A linear search that returns the first member whose key matches. It returns nullptr when the key
// is absent or the value has no members.
const json::Value* member(const json::Value& value, std::string_view name) {
  for (const auto& m : value.members)
    if (m.key == name) return &m.value;
  return nullptr;
}

std::string text(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  // A missing member and a non-string member both give "(absent)", so an EXPECT_EQ shows a
  // readable mismatch instead of reading a null pointer.
  if (found == nullptr || found->kind != json::Kind::string) return "(absent)";
  return found->text;
}

bool lower_hex(std::string_view text, std::size_t size) {
  // The length must match exactly, and only the digits 0-9 and the letters a-f are allowed, so
  // upper-case hex is rejected.
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Splits the value at the first '=' and at a literal attribute string. For example,
// "tavorin_mobile_<32 hex>=<64 hex>; Path=/mobile/; HttpOnly; SameSite=Strict; Max-Age=600" gives
// that name, value and 600. Reordered or extra attributes, or anything other than digits after
// Max-Age, give nullopt.
std::optional<SetCookie> read_set_cookie(const std::string& value, std::string_view prefix,
                                         std::size_t suffix) {
  constexpr std::string_view kAttributes = "; Path=/mobile/; HttpOnly; SameSite=Strict; Max-Age=";
  const auto equals = value.find('=');
  const auto attributes = value.find(kAttributes);
  if (equals == std::string::npos || attributes == std::string::npos) return std::nullopt;
  SetCookie out{value.substr(0, equals), value.substr(equals + 1, attributes - equals - 1), 0};
  const std::string age = value.substr(attributes + kAttributes.size());
  if (!out.name.starts_with(prefix) || !lower_hex(out.name.substr(prefix.size()), suffix) ||
      !lower_hex(out.value, 64) || age.empty() ||
      age.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  out.max_age = std::stoll(age);
  return out;
}

std::string cookie_pair(const std::string& set_cookie) {
  // Cuts at the first ';'. A value without one is returned whole.
  return set_cookie.substr(0, set_cookie.find(';'));
}

std::string Phone::raw(const std::string& method, const std::string& target,
                       const std::vector<std::string>& lines, const std::string& body) {
  // Adds no headers of its own, so tests can send requests with Host missing, repeated or wrong.
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& line : lines) out += line + "\r\n";
  return out + "\r\n" + body;
}

std::string Phone::request(const std::string& method, const std::string& target,
                           std::vector<std::string> extra, const std::string& body) const {
  // Host is always sent and Origin only for POST. Content-Type and Content-Length are added only
  // for a non-empty body. `extra` comes last, so any header it repeats appears twice.
  std::vector<std::string> lines{"Host: " + host()};
  if (method == "POST") lines.push_back("Origin: " + origin());
  if (!body.empty()) {
    lines.push_back("Content-Type: application/json");
    lines.push_back("Content-Length: " + std::to_string(body.size()));
  }
  lines.insert(lines.end(), extra.begin(), extra.end());
  return raw(method, target, lines, body);
}

Reply Phone::send(const std::string& request, bool head) const {
  // A new connection for each request. The `head` flag is passed to read, and tests set it for
  // HEAD requests, whose replies have no body.
  Client client(address, port);
  client.send(request);
  return client.read(head);
}

Reply Phone::claim(std::vector<std::string> extra, std::optional<std::string> other) const {
  // The session's own invite is used unless `other` replaces it, as in tests that claim with a
  // different or reused invite.
  const std::string body = R"({"invite":")" + other.value_or(invite) + R"("})";
  return send(request("POST", "/mobile/claim", std::move(extra), body));
}

Reply Phone::state(std::vector<std::string> extra) const {
  return send(request("GET", "/mobile/state", std::move(extra)));
}

bool Phone::accepts() const {
  try {
    // Constructing a Client connects. Any exception counts as a refusal, and the connection closes
    // when the scope ends.
    Client client(address, port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

Phone open_phone(const ApiAgent& agent, const std::string& address) {
  return opened_phone(
      agent.call("POST", "/api/v1/mobile", R"({"address":")" + address + R"("})"), address);
}

// Failures are recorded with EXPECT, and the Phone is returned partly filled, with port 0, so a
// caller can still ASSERT on the port.
Phone opened_phone(const Reply& reply, const std::string& address) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  Phone phone;
  phone.address = address;
  if (reply.status != 200) return phone;
  const json::Value view = parsed(reply);
  const std::string url = text(*member(view, "session"), "url");
  const std::string start = "http://" + address + ":";
  const auto hash = url.find("/mobile/#");
  EXPECT_TRUE(url.starts_with(start) && hash != std::string::npos) << url;
  if (!url.starts_with(start) || hash == std::string::npos) return phone;
  const std::string port = url.substr(start.size(), hash - start.size());
  EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) << url;
  phone.port = static_cast<unsigned short>(std::stoi(port));
  // Offset 9 skips "/mobile/#", so the invite is the rest of the URL. It must be 32 lower-case hex
  // digits.
  phone.invite = url.substr(hash + 9);
  EXPECT_TRUE(lower_hex(phone.invite, 32)) << url;
  return phone;
}

// With `remember` unset, the field is left out so the server's default applies. Otherwise the body
// is, for example, {"code":"123456","remember":false}.
Reply approve(const ApiAgent& agent, const std::string& code, std::optional<bool> remember) {
  std::string body = R"({"code":")" + code + "\"";
  if (remember) body += std::string(R"(,"remember":)") + (*remember ? "true" : "false");
  return agent.call("POST", "/api/v1/mobile/approve", body + "}");
}

Reply desktop(const ApiAgent& agent) {
  // Unlike opening or approving, this GET adds the token line itself.
  return agent.call("GET", "/api/v1/mobile", "",
                    {std::string("x-tavorin-token: ") + http::test::kToken});
}

}  // namespace phone_test
