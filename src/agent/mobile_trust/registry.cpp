/*
 * Keeps the remembered phone browsers in a single store row. open loads and validates the row
 * once, and the Records queries read the list in memory. register_browser, renew and revoke each
 * build a new list and hand it to save, which writes it before swapping it in. Tokens are compared
 * only through digest, which also derives the row key and the cookie name from the device id.
 */
#include "agent/mobile_trust/registry.hpp"

#include <algorithm>
#include <iterator>

#include <openssl/evp.h>

#include "store/async.hpp"

#include "protocol/error.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace mobile_trust {

namespace json = protocol::json;

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and spells each byte as two lowercase hex
// digits, high nibble first: a 32-byte SHA-256 gives 64 characters, and byte 0x3a becomes "3a".
std::string digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw tavorin::Error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

namespace {

// Accepts both letter cases and returns true for an empty string, so callers check the length
// first.
bool all_hex(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

namespace {

// The five public members, inside an object already begun.
void browser_members(json::Writer& w, const RememberedBrowser& browser) {
  w.key("id").string(browser.id);
  w.key("name").string(browser.name);
  w.key("created_at").i64(browser.created_at);
  w.key("last_used_at").i64(browser.last_used_at);
  w.key("expires_at").i64(browser.expires_at);
}

}  // namespace

void write_json(json::Writer& w, const RememberedBrowser& browser) {
  w.begin_object();
  browser_members(w, browser);
  w.end_object();
}

std::string to_json(const std::vector<Record>& records) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : records) {
    w.begin_object();
    browser_members(w, r.browser());
    w.key("token_sha256").string(r.token_sha256);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

std::vector<Record> records_from_json(std::string_view text) {
  const json::Value root = json::parse(text);
  if (root.kind != json::Kind::array) json::invalid_type(root, "a sequence");
  std::vector<Record> out;
  out.reserve(root.items.size());
  for (const json::Value& item : root.items) {
    Record r;
    using json::Value;
    json::read_struct(
        item, "struct Record",
        {
            {"id", [&](const Value& x) { r.id = json::read_string(x); }},
            {"name", [&](const Value& x) { r.name = json::read_string(x); }},
            {"created_at", [&](const Value& x) { r.created_at = json::read_i64(x); }},
            {"last_used_at", [&](const Value& x) { r.last_used_at = json::read_i64(x); }},
            {"expires_at", [&](const Value& x) { r.expires_at = json::read_i64(x); }},
            {"token_sha256", [&](const Value& x) { r.token_sha256 = json::read_string(x); }},
        });
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<RememberedBrowser> Records::find(std::string_view token, int64_t now) const {
  // Anything but 64 hex digits is refused before hashing. The first unexpired record whose digest
  // matches wins: a record with expires_at 1000 matches at now 999 but not at now 1000.
  if (token.size() != 64 || !all_hex(token)) return std::nullopt;
  const std::string d = digest(token);
  for (const Record& r : entries) {
    if (r.token_sha256 == d && r.expires_at > now) return r.browser();
  }
  return std::nullopt;
}

std::vector<RememberedBrowser> Records::list(int64_t now) const {
  std::vector<RememberedBrowser> out;
  for (const Record& r : entries) {
    if (r.expires_at > now) out.push_back(r.browser());
  }
  return out;
}

bool Records::contains(std::string_view id, int64_t now) const {
  return std::ranges::any_of(entries,
                             [&](const Record& r) { return r.id == id && r.expires_at > now; });
}

boost::asio::awaitable<RememberedBrowser> Records::register_browser(std::string name,
                                                                    std::string token,
                                                                    int64_t now) {
  // Expired records are left out before the limit is checked, so they free their slots. With 32
  // stored, 3 of them expired, kept holds 29 and the registration goes ahead.
  std::vector<Record> kept;
  for (const Record& r : entries) {
    if (r.expires_at > now) kept.push_back(r);
  }
  if (kept.size() >= kMaxRecords) throw tavorin::Error("remembered browser limit reached");
  // Fields follow Record's order: a fresh UUID, the name, created_at and last_used_at both now,
  // expires_at now plus kLifetimeMs, then the token's digest.
  Record added{protocol::new_uuid(), std::move(name), now, now, now + kLifetimeMs, digest(token)};
  RememberedBrowser browser = added.browser();
  kept.push_back(std::move(added));
  co_await save(std::move(kept));
  co_return browser;
}

boost::asio::awaitable<RememberedBrowser> Records::renew(std::string id, int64_t now) {
  // The change goes to a copy, so the list in memory stays as it was unless save succeeds.
  std::vector<Record> copy = entries;
  auto found =
      std::ranges::find_if(copy, [&](const Record& r) { return r.id == id && r.expires_at > now; });
  if (found == copy.end()) throw tavorin::Error("remembered browser expired");
  found->last_used_at = now;
  found->expires_at = now + kLifetimeMs;
  RememberedBrowser browser = found->browser();
  co_await save(std::move(copy));
  co_return browser;
}

boost::asio::awaitable<void> Records::revoke(std::string id) {
  std::vector<Record> kept;
  std::ranges::copy_if(entries, std::back_inserter(kept),
                       [&](const Record& r) { return r.id != id; });
  // Written even when nothing matched, so the row always follows the last request.
  co_await save(std::move(kept));
}

// The JSON is built before anything is written, so a failure to write it throws while both the row
// and the list are unchanged.
boost::asio::awaitable<void> Records::save(std::vector<Record> next) {
  std::string text = to_json(next);
  // Nothing may come between the write and the swap: a request abandoned while
  // the write is under way still finds the list equal to the row afterwards.
  const store::AsyncStore writer(store);
  co_await writer.put_json(key, std::move(text));
  entries = std::move(next);
}

// One digest of the device id names both the store row and the cookie, so neither carries the id
// itself.
std::shared_ptr<Registry> Registry::open(const store::Store& store, std::string_view device_id) {
  const std::string d = digest(device_id);
  Records records{store, "mobile_browsers_" + d, {}};
  // A missing row leaves the list empty; a row that is present but malformed makes
  // records_from_json throw.
  if (auto row = store.get_json(records.key)) records.entries = records_from_json(*row);
  if (records.entries.size() > kMaxRecords) {
    throw tavorin::Error("mobile browser registry exceeds limit");
  }
  for (const Record& r : records.entries) {
    // Upper-case digests load (an edited store) but can never match a token.
    if (!protocol::is_uuid_text(r.id) || r.token_sha256.size() != 64 || !all_hex(r.token_sha256) ||
        r.name.size() > kMaxNameBytes) {
      throw tavorin::Error("invalid mobile browser registry");
    }
  }
  return std::make_shared<Registry>("tavorin_remember_" + d, std::move(records));
}

}  // namespace mobile_trust
