/*
 * Turns raw request input into values for handlers: JSON bodies after a content-type check, form
 * and query strings into ordered key-value pairs, and path segments by strict percent-decoding.
 * Failures are thrown as Rejection with the status the router answers: 415 for a non-JSON type,
 * 400 for a syntax error or unusable form text, 422 for any other JSON error category. One decoder
 * serves forms and paths, its flags choosing whether '+' is a blank and whether a bad escape
 * refuses the text.
 */
#include "agent/http/extract.hpp"

#include "protocol/text.hpp"

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes; a malformed escape is kept as it stands when `strict` is
// false and refuses the whole text when it is true.
std::optional<std::string> decode(std::string_view raw, bool plus_is_blank, bool strict) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus_is_blank) {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two characters after the '%': "%41" at i=0 with size 3 passes (2 < 3),
      // while "%4" at the end fails and keeps its '%' or refuses the text.
      const bool complete = i + 2 < raw.size();
      const int hi = complete ? hex_digit(raw[i + 1]) : -1;
      const int lo = complete ? hex_digit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (strict) return std::nullopt;
        out += c;
        continue;
      }
      // 4*16+1 = 65 gives 'A' for "%41"; the index then skips the two digits consumed.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Only the media type before any parameter counts, trimmed and lower-cased, so
  // "Application/JSON; charset=utf-8" compares as "application/json".
  std::string mime(trim(content_type.substr(0, content_type.find(';'))));
  for (char& c : mime)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view kApplication = "application/";
  if (mime.compare(0, kApplication.size(), kApplication) != 0) return false;
  const std::string_view subtype = std::string_view(mime).substr(kApplication.size());
  if (subtype == "json") return true;
  // The length test refuses a bare "+json" subtype with nothing before the suffix, while
  // "vnd.api+json" passes.
  return subtype.size() > 5 && subtype.ends_with("+json");
}

asio::awaitable<protocol::json::Value> json_value(Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) throw Rejection(415);
  const std::string text = co_await request.read_body();
  try {
    co_return protocol::json::parse(text);
  } catch (const protocol::json::Error& e) {
    // A syntax error is a body that is not JSON (400); other categories mean the text parsed but
    // was unusable (422).
    throw Rejection(e.category() == protocol::json::Category::syntax ? 400 : 422);
  }
}

Form parse_form(std::string_view raw) {
  Form out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Lenient decoding never returns nullopt, so the dereferences below are defined; "a=1&&b"
    // yields ("a","1") and ("b","") since empty pairs are skipped and a pair without '=' gets an
    // empty value.
    auto key = decode(pair.substr(0, eq), true, false);
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                        true, false);
    // An escape such as "%FF" can yield bytes that are not UTF-8; one such key or value refuses
    // the whole form.
    if (!protocol::text::valid_utf8(*key) || !protocol::text::valid_utf8(*value))
      throw Rejection(400);
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string single_value(const Form& form, std::string_view key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : form) {
    if (k != key) continue;
    // A key given twice is refused rather than resolved to either value.
    if (found) throw Rejection(400);
    found = &v;
  }
  if (!found) throw Rejection(400);
  return *found;
}

std::optional<std::string> percent_decode(std::string_view raw) {
  return decode(raw, false, true);
}

}  // namespace http
