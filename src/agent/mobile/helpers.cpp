// The pure pieces of the phone session: addresses, header and cookie tests, the
// browser's name, the comparison code, cookie lifetimes and tokens.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "agent/mobile/error.hpp"
#include "agent/mobile/mobile.hpp"
#include "protocol/error.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace mobile {

namespace {

bool is_private(std::uint32_t address) {
  const unsigned first = address >> 24;
  const unsigned second = (address >> 16) & 0xFF;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) ||
         (first == 192 && second == 168);
}

// Every byte a visible ASCII character or a tab.
bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t";
  const auto first = text.find_first_not_of(kBlank);
  // An empty or all-blank piece trims to an empty view, because find_last_not_of would also return
  // npos there.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Calls `piece(name, value)` for every "name=value" piece of every visible-ASCII
// Cookie header, in order, until it returns true.
template <typename F>
bool each_cookie(const http::Headers& headers, F piece) {
  for (const auto& [field, value] : headers) {
    // A Cookie header with any control or non-ASCII byte is skipped whole. A piece without '=' is
    // passed over and does not stop the walk.
    if (!http::iequals(field, "cookie") || !visible_ascii(value)) continue;
    std::string_view rest = value;
    while (true) {
      const auto end = rest.find(';');
      const std::string_view part = trim(rest.substr(0, end));
      const auto equals = part.find('=');
      if (equals != std::string_view::npos &&
          piece(part.substr(0, equals), part.substr(equals + 1)))
        return true;
      if (end == std::string_view::npos) break;
      // Dropping everything up to and including the ';' moves on to the next piece. The last piece
      // has no ';', so the loop breaks above.
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

}  // namespace

std::vector<std::uint32_t> private_addresses(std::vector<std::uint32_t> all) {
  // Keeps only private addresses, then sorts them and drops duplicates, so an address shared by
  // two interfaces is listed once, in ascending order.
  std::erase_if(all, [](std::uint32_t a) { return !is_private(a); });
  std::ranges::sort(all);
  const auto [first, last] = std::ranges::unique(all);
  all.erase(first, last);
  return all;
}

std::vector<std::uint32_t> addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw tavorin::Error::io(errno);
  std::vector<std::uint32_t> all;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address, or of any family but IPv4, are skipped. ntohl puts the address
    // in host order, so the shifts in is_private and ipv4_text find the first octet in the top
    // byte.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    all.push_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return private_addresses(std::move(all));
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    // Each octet needs one to three digits and no leading zero, so "01" fails. The loop counts up
    // to four digits only so that a fourth digit is seen and refused.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

bool exact_header(const http::Headers& headers, std::string_view name, std::string_view expected) {
  std::size_t found = 0;
  bool equal = false;
  for (const auto& [field, value] : headers) {
    if (!http::iequals(field, name)) continue;
    ++found;
    equal = value == expected;
  }
  // True only when there is exactly one header of that name and it holds exactly that value. A
  // repeated header fails even when every copy matches.
  return found == 1 && equal;
}

std::optional<std::string> cookie_value(const http::Headers& headers, std::string_view name) {
  std::optional<std::string> found;
  const bool twice = each_cookie(headers, [&](std::string_view piece, std::string_view value) {
    if (piece != name) return false;
    // Returning true at the second sighting stops the walk and makes the name count as absent, so
    // a duplicated cookie is never accepted.
    if (found) return true;
    found = std::string(value);
    return false;
  });
  if (twice) return std::nullopt;
  return found;
}

bool Session::shows_browser(const http::Headers& headers, const Phase& phase) const {
  const Browser* browser = phase.browser();
  // Without a browser in the phase, no cookie can match.
  if (browser == nullptr) return false;
  return each_cookie(headers, [&](std::string_view piece, std::string_view value) {
    return piece == cookie && value == browser->token;
  });
}

void Session::authorize_browser(const http::Headers& headers, const Phase& phase) const {
  if (!shows_browser(headers, phase)) throw errors::kRejected;
}

std::string browser_name(const http::Headers& headers) {
  std::string_view agent;
  // A User-Agent longer than 1024 bytes, or one with other bytes, counts as absent, which yields
  // just "Browser".
  if (const auto value = headers.get("user-agent");
      value && value->size() <= 1024 && visible_ascii(*value))
    agent = *value;
  const auto has = [&](std::string_view part) {
    return agent.find(part) != std::string_view::npos;
  };
  std::string device = has("iPhone")    ? "iPhone"
                       : has("iPad")    ? "iPad"
                       : has("Android") ? "Android"
                                        : "Browser";
  std::string_view browser;
  // The first match wins, so an agent naming both "Edg/" and "Chrome/" is reported as Edge.
  if (has("Edg/") || has("EdgiOS/")) {
    browser = "Edge";
  } else if (has("Firefox/") || has("FxiOS/")) {
    browser = "Firefox";
  } else if (has("Chrome/") || has("CriOS/")) {
    browser = "Chrome";
  } else if (has("Safari/")) {
    browser = "Safari";
  }
  if (browser.empty()) return device;
  return device + " " + std::string(browser);
}

std::string comparison_code(const std::array<std::uint8_t, 16>& uuid) {
  const std::uint32_t tail = (std::uint32_t{uuid[12]} << 24) | (std::uint32_t{uuid[13]} << 16) |
                             (std::uint32_t{uuid[14]} << 8) | std::uint32_t{uuid[15]};
  // Reads the last four bytes big-endian, takes them modulo one million and zero-pads to six
  // digits, so a tail of 123 gives "000123".
  std::string code = std::to_string(tail % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

std::int64_t session_max_age(Clock::time_point deadline, Clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
  // Counts whole seconds left, truncated and never below 1, so a deadline that has already passed
  // still yields Max-Age=1.
  return std::max<std::int64_t>(1, left);
}

std::int64_t remember_max_age(std::int64_t expires_at_ms, std::int64_t now_ms) {
  // Turns milliseconds into whole seconds by truncating division: 1500 ms left gives 1, and
  // anything at or below zero gives 1.
  return std::max<std::int64_t>(1, (expires_at_ms - now_ms) / 1000);
}

std::string set_cookie(std::string_view name, std::string_view value, std::int64_t max_age) {
  // The cookie is scoped to /mobile/, hidden from scripts and withheld from cross-site requests.
  // Name and value go in unquoted.
  return std::string(name) + "=" + std::string(value) +
         "; Path=/mobile/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age);
}

std::string new_token() {
  // The token is the hex text of the private_key field of what transport::keypair returns.
  return transport::crypto::hex(transport::keypair().private_key);
}

}  // namespace mobile
