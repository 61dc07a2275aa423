/*
 * Tests the mobile module's standalone helpers by comparing their outputs with literal expected
 * values. It covers IPv4 parsing and private-range filtering, exact header and cookie lookup,
 * browser cookie checks per phase, browser naming, the comparison code, cookie lifetimes and the
 * JSON views. Most tests are tables of cases whose label is streamed into the failure message. The
 * small builders ip, headers and file turn literals into the inputs the helpers take.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "agent/mobile/error.hpp"
#include "agent/mobile/mobile.hpp"

namespace {

using namespace std::chrono_literals;

// value() throws on text that does not parse, so pass only valid addresses.
std::uint32_t ip(const char* text) {
  return mobile::parse_ipv4(text).value();
}

// Adds each pair in order, so a repeated name yields repeated fields for the duplicate cases.
http::Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers out;
  for (auto& [name, value] : fields) out.add(name, value);
  return out;
}

TEST(MobileAddresses, KeepsPrivateIpv4SortedOnce) {
  std::vector<std::uint32_t> all;
  for (const char* text : {"192.168.1.20", "10.0.0.5", "172.31.255.1", "172.32.0.1", "169.254.3.4",
                           "127.0.0.1", "192.169.0.1", "10.0.0.5", "100.64.0.1", "172.15.0.1"})
    all.push_back(ip(text));
  std::vector<std::string> kept;
  for (auto a : mobile::private_addresses(all)) kept.push_back(mobile::ipv4_text(a));
  EXPECT_EQ(kept, (std::vector<std::string>{"10.0.0.5", "172.31.255.1", "192.168.1.20"}));
}

// The text must be exactly four decimal parts of 0 to 255 with no blanks, empty parts or leading
// zeros. A lone "0" is allowed, while "010" is rejected.
TEST(MobileAddresses, StrictDottedDecimal) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::initializer_list<Case>{{"10.0.0.5", true},
                                                   {"0.0.0.0", true},
                                                   {"255.255.255.255", true},
                                                   {"10.0.0.5 ", false},
                                                   {" 10.0.0.5", false},
                                                   {"010.0.0.5", false},
                                                   {"10.0.0", false},
                                                   {"10.0.0.5.1", false},
                                                   {"256.0.0.1", false},
                                                   {"1000.0.0.1", false},
                                                   {"::1", false},
                                                   {"10..0.5", false},
                                                   {"", false}}) {
    EXPECT_EQ(mobile::parse_ipv4(c.text).has_value(), c.valid) << c.text;
  }
  // Formatting the parsed value gives back the same text.
  EXPECT_EQ(mobile::ipv4_text(ip("172.16.77.1")), "172.16.77.1");
}

// The header must occur exactly once. Its name is matched regardless of case and its value byte
// for byte, so an identical second copy, a trailing blank or another port all fail.
TEST(MobileHeaders, ExactHeader) {
  struct Case {
    const char* what;
    http::Headers given;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"one equal value", headers({{"Host", "10.0.0.5:80"}}), true},
      {"name in another case", headers({{"hOST", "10.0.0.5:80"}}), true},
      {"missing", headers({{"Origin", "10.0.0.5:80"}}), false},
      {"twice, both equal", headers({{"host", "10.0.0.5:80"}, {"Host", "10.0.0.5:80"}}), false},
      {"trailing blank", headers({{"host", "10.0.0.5:80 "}}), false},
      {"other port", headers({{"host", "10.0.0.5:81"}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mobile::exact_header(c.given, "host", "10.0.0.5:80"), c.expected) << c.what;
  }
  // The value compares exactly, so "ABC" does not equal "abc".
  EXPECT_FALSE(
      mobile::exact_header(headers({{"x-tavorin-token", "ABC"}}), "x-tavorin-token", "abc"))
      << "values compare with case";
}

// Pieces split on ';' with surrounding blanks trimmed. The name must match in case with no blank
// before '=', the value is everything after the first '=', and the name must occur once across all
// Cookie headers. A header with non-ASCII bytes is skipped, which leaves "r=ok" as the only
// occurrence.
TEST(MobileCookies, CookieValue) {
  struct Case {
    const char* what;
    http::Headers given;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"alone", headers({{"Cookie", "r=abc"}}), "abc"},
      {"among others, trimmed", headers({{"Cookie", "a=1;  r=abc ; b=2"}}), "abc"},
      {"value keeps '='", headers({{"Cookie", "r=a=b"}}), "a=b"},
      {"empty value", headers({{"Cookie", "r="}}), ""},
      {"twice in one header", headers({{"Cookie", "r=abc; r=abc"}}), std::nullopt},
      {"twice over two headers", headers({{"Cookie", "r=abc"}, {"cookie", "r=def"}}), std::nullopt},
      {"space before '='", headers({{"Cookie", "r =abc"}}), std::nullopt},
      {"name in another case", headers({{"Cookie", "R=abc"}}), std::nullopt},
      {"piece without '='", headers({{"Cookie", "r; x=1"}}), std::nullopt},
      {"non-ASCII header skipped", headers({{"Cookie", "r=\xc3\xa9"}, {"Cookie", "r=ok"}}), "ok"},
      {"no cookie", headers({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mobile::cookie_value(c.given, "r"), c.expected) << c.what;
}

// A duplicated cookie name is not rejected here, unlike in cookie_value. The case with the token
// second passes, so each occurrence is compared with the phase's token, case-sensitively. Pending
// and approved phases behave alike.
TEST(MobileCookies, AuthorizeBrowser) {
  mobile::Session session;
  session.cookie = "tavorin_mobile_0123";
  const std::string token(64, 'a');
  mobile::Phase pending{mobile::Phase::Pending{{token, "123456", "Browser", std::nullopt}}};
  mobile::Phase approved{mobile::Phase::Approved{{token, "123456", "Browser", std::nullopt}}};
  mobile::Phase inviting{mobile::Phase::Inviting{"00"}};
  struct Case {
    const char* what;
    http::Headers given;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"right cookie", headers({{"Cookie", "tavorin_mobile_0123=" + token}}), true},
      {"a second session cookie with another value first",
       headers({{"Cookie", "tavorin_mobile_0123=x; tavorin_mobile_0123=" + token}}), true},
      {"another token", headers({{"Cookie", "tavorin_mobile_0123=" + std::string(64, 'b')}}),
       false},
      {"token with another case",
       headers({{"Cookie", "tavorin_mobile_0123=" + std::string(64, 'A')}}), false},
      {"space before '='", headers({{"Cookie", "tavorin_mobile_0123 =" + token}}), false},
      {"no cookie", headers({}), false},
  };
  for (const Case& c : cases) {
    for (const auto* phase : {&pending, &approved}) {
      if (c.passes) {
        EXPECT_NO_THROW(session.authorize_browser(c.given, *phase)) << c.what;
      } else {
        EXPECT_THROW(session.authorize_browser(c.given, *phase), mobile::MobileError) << c.what;
      }
    }
  }
  // The inviting phase has no token, so even the right cookie is refused with 403 and a generic
  // message.
  try {
    session.authorize_browser(cases[0].given, inviting);
    ADD_FAILURE() << "no browser may pass while inviting";
  } catch (const mobile::MobileError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.message(), "mobile request rejected");
  }
}

// The name joins a device word and a browser word, and "Browser" stands in for an unknown device:
// Edge on Windows gives "Browser Edge". Edg wins over Chrome, while CriOS and FxiOS map to Chrome
// and Firefox. A control byte, or an agent longer than 1024 bytes, yields plain "Browser". "iPhone
// Safari/" is 14 bytes, so the last two agents are 1025 and 1024 bytes long.
TEST(MobileBrowserName, FromUserAgent) {
  struct Case {
    std::optional<std::string> agent;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
       "Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
       "iPhone Safari"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36",
       "Android Chrome"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
       "Browser Edge"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) FxiOS/120.0 Mobile/15E148", "iPad Firefox"},
      {"Mozilla/5.0 (iPhone) CriOS/120.0 Mobile", "iPhone Chrome"},
      {"curl/8.0", "Browser"},
      {std::nullopt, "Browser"},
      {"iPhone Safari/1 \x01", "Browser"},
      {"iPhone Safari/" + std::string(1025 - 14, 'x'), "Browser"},
      {"iPhone Safari/" + std::string(1024 - 14, 'x'), "iPhone Safari"},
  };
  for (const Case& c : cases) {
    http::Headers given;
    if (c.agent) given.add("User-Agent", *c.agent);
    // Only the first 60 characters are shown, to keep failure messages short.
    EXPECT_EQ(mobile::browser_name(given), c.name) << c.agent.value_or("(none)").substr(0, 60);
  }
}

// The code is the big-endian value of the last four bytes modulo 1,000,000, zero-padded to six
// digits. For example, 0x0001869F is 99,999, giving "099999"; 0x000F4240 is 1,000,000, giving
// "000000"; and 0xFFFFFFFF is 4,294,967,295, giving "967295".
TEST(MobileCode, LastFourBytesModuloAMillion) {
  struct Case {
    std::array<std::uint8_t, 4> tail;
    const char* code;
  };
  for (const Case& c : std::initializer_list<Case>{{{0x00, 0x01, 0x86, 0x9F}, "099999"},
                                                   {{0x00, 0x00, 0x00, 0x00}, "000000"},
                                                   {{0x00, 0x0F, 0x42, 0x40}, "000000"},
                                                   {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
                                                   {{0x00, 0x00, 0x00, 0x07}, "000007"}}) {
    std::array<std::uint8_t, 16> uuid{};
    uuid.fill(0xAB);  // the first twelve bytes play no part
    std::copy(c.tail.begin(), c.tail.end(), uuid.begin() + 12);
    EXPECT_EQ(mobile::comparison_code(uuid), c.code);
  }
}

// The session age rounds down to whole seconds with a floor of 1: 500 ms, zero, a past time and
// 1999 ms all give 1. remember_max_age takes millisecond stamps: 999 ms gives 1, and 7,776,000,000
// ms gives 7,776,000 s, which is 90 days.
TEST(MobileCookies, LifetimesAndAttributes) {
  const auto now = mobile::Clock::now();
  EXPECT_EQ(mobile::session_max_age(now + 500ms, now), 1);
  EXPECT_EQ(mobile::session_max_age(now, now), 1);
  EXPECT_EQ(mobile::session_max_age(now - 5s, now), 1);
  EXPECT_EQ(mobile::session_max_age(now + 1999ms, now), 1);
  EXPECT_EQ(mobile::session_max_age(now + 600s, now), 600);
  EXPECT_EQ(mobile::remember_max_age(1'000'999, 1'000'000), 1);
  EXPECT_EQ(mobile::remember_max_age(1'000'000, 1'000'000), 1);
  EXPECT_EQ(mobile::remember_max_age(1'000'000 + 7'776'000'000, 1'000'000), 7'776'000);
  // The attributes are compared as one string, so their order is fixed.
  EXPECT_EQ(mobile::set_cookie("n", "v", 42),
            "n=v; Path=/mobile/; HttpOnly; SameSite=Strict; Max-Age=42");
  // The token is 64 lowercase hex characters, and two calls give different tokens.
  const std::string token = mobile::new_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, mobile::new_token());
}

// --- Views ---

mobile::StoredFile file(const char* id, const char* name, std::uint64_t size,
                        mobile::FileDirection direction) {
  // The saved location does not appear in the JSON, so the path is never opened.
  return {id, name, size, direction, mobile::FileLocation::saved("/nonexistent")};
}

TEST(MobileViews, GoldenPerPhase) {
  mobile::Session session;
  session.expires_at = 1700000600000;
  session.max_file_size = 2147483648;
  const std::string token(64, 'f');
  mobile_trust::RememberedBrowser record{"11111111-2222-4333-8444-555555555555", "iPhone Safari", 1,
                                         2, 3};
  struct Case {
    const char* what;
    mobile::Phase phase;
    bool with_files;
    const char* json;
  };
  // Every session view ends with these fields in this order, followed by the files array and the
  // closing brace.
  const char* kTail = R"(,"expires_at":1700000600000,"max_file_size":2147483648,"files":)";
  std::vector<Case> cases;
  // The code is null while inviting, even though the phase carries "abc".
  cases.push_back(
      {"inviting",
       {mobile::Phase::Inviting{"abc"}},
       false,
       R"({"phase":"inviting","code":null,"remembered":false,"remembered_browser_id":null)"});
  // A pending phase with a credential still reports remembered as false. Only an approved phase
  // with a credential reports true together with the record's id.
  cases.push_back(
      {"pending",
       {mobile::Phase::Pending{
           {token, "012345", "iPhone Safari", mobile::RememberedCredential{record, token}}}},
       true,
       R"({"phase":"pending","code":"012345","remembered":false,"remembered_browser_id":null)"});
  cases.push_back(
      {"approved, not remembered",
       {mobile::Phase::Approved{{token, "000001", "Browser", std::nullopt}}},
       false,
       R"({"phase":"approved","code":"000001","remembered":false,"remembered_browser_id":null)"});
  cases.push_back(
      {"approved, remembered",
       {mobile::Phase::Approved{
           {token, "999999", "iPhone Safari", mobile::RememberedCredential{record, token}}}},
       true,
       R"({"phase":"approved","code":"999999","remembered":true,"remembered_browser_id":"11111111-2222-4333-8444-555555555555")"});
  // Files keep insertion order, a quote inside a name is escaped with a backslash, and the
  // direction is written as its enumerator name.
  const std::string files_json =
      R"([{"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"b.txt","size":5,"direction":"to_computer"},)"
      R"({"id":"aaaaaaaa-0000-4000-8000-000000000002","name":"a \"q\".txt","size":0,"direction":"to_mobile"}]})";
  for (Case& c : cases) {
    mobile::SessionData data{std::move(c.phase), {}};
    if (c.with_files) {
      data.files.push_back(file("aaaaaaaa-0000-4000-8000-000000000001", "b.txt", 5,
                                mobile::FileDirection::to_computer));
      data.files.push_back(file("aaaaaaaa-0000-4000-8000-000000000002", "a \"q\".txt", 0,
                                mobile::FileDirection::to_mobile));
    }
    const std::string expected =
        std::string(c.json) + kTail + (c.with_files ? files_json : std::string("[]}"));
    EXPECT_EQ(mobile::to_json(session.view(data)), expected) << c.what;
  }

  // An empty desktop view writes empty arrays and a null session.
  mobile::DesktopView desktop;
  EXPECT_EQ(mobile::to_json(desktop),
            R"({"addresses":[],"session":null,"remembered_browsers":[]})");
  desktop.addresses = {"10.0.0.5", "192.168.1.20"};
  mobile::SessionData data{{mobile::Phase::Inviting{"abc"}}, {}};
  // The desktop session writes url first, followed by the fields of the session view inside the
  // same object.
  desktop.session = mobile::DesktopSession{"http://10.0.0.5:4000/mobile/#abc", session.view(data)};
  // A remembered browser writes id, name, created_at, last_used_at and expires_at, from the
  // record's values 1, 2 and 3.
  desktop.remembered_browsers = {record};
  EXPECT_EQ(
      mobile::to_json(desktop),
      R"({"addresses":["10.0.0.5","192.168.1.20"],"session":{"url":"http://10.0.0.5:4000/mobile/#abc",)"
      R"("phase":"inviting","code":null,"remembered":false,"remembered_browser_id":null,)"
      R"("expires_at":1700000600000,"max_file_size":2147483648,"files":[]},"remembered_browsers":)"
      R"([{"id":"11111111-2222-4333-8444-555555555555","name":"iPhone Safari","created_at":1,)"
      R"("last_used_at":2,"expires_at":3}]})");
}

}  // namespace
