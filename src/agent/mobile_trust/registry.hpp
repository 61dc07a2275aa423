#pragma once
// The phone browsers the user chose to remember: one key-value row holding a
// JSON array of records, loaded once at start-up and shared by the whole run.
// Only the SHA-256 of each remember token is kept.
//
// Every `Records` operation runs with `Registry.records` locked by the caller
// (lock order: the phone-session slot, then the records, then a session's data).
// A change is written to the store first; the list in memory changes only when
// the write succeeded, and once the write has begun the swap (or the error)
// follows it, so an abandoned request never leaves the list and the row apart.
//
// Expiry: a record is unexpired while its `expires_at` is greater than `now`
// (`protocol::now_ms`); at equality it has expired. Expired records stay in the
// list and the row; find, list and contains pass over them, renew cannot renew
// them, register drops them all, revoke keeps them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/json.hpp"
#include "runtime/mutex.hpp"
#include "store/store.hpp"

namespace mobile_trust {

inline constexpr size_t kMaxRecords = 32;
inline constexpr size_t kMaxNameBytes = 80;
// How long a record stays valid after its registration or last use: 90 days.
inline constexpr int64_t kLifetimeMs = 7'776'000'000;

// Lowercase hex SHA-256 of the UTF-8 bytes of `text`.
std::string digest(std::string_view text);

// The public record of a remembered browser; JSON members in this order.
struct RememberedBrowser {
  std::string id;  // UUID v4, hyphenated lowercase
  std::string name;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t expires_at = 0;  // last_used_at + 90 days
  bool operator==(const RememberedBrowser&) const = default;
};

// Writes `browser` as a compact JSON object into `w`.
void write_json(protocol::json::Writer& w, const RememberedBrowser& browser);

// A remembered browser as stored: the public record and the token's digest.
struct Record {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t expires_at = 0;
  std::string token_sha256;
  bool operator==(const Record&) const = default;

  RememberedBrowser browser() const { return {id, name, created_at, last_used_at, expires_at}; }
};

std::string to_json(const std::vector<Record>& records);
// Throws the JSON reader's error for anything but an array of complete records.
std::vector<Record> records_from_json(std::string_view text);

struct Records {
  store::Store store;
  std::string key;              // "mobile_browsers_" + digest of the own device id
  std::vector<Record> entries;  // in stored order; a registration appends

  // The matching unexpired record of a remember token (64 hex digits of either
  // case; upper-case letters are not folded, so they match nothing stored).
  std::optional<RememberedBrowser> find(std::string_view token, int64_t now) const;
  // The unexpired records, in list order.
  std::vector<RememberedBrowser> list(int64_t now) const;
  // Whether an unexpired record has exactly this id.
  bool contains(std::string_view id, int64_t now) const;

  // Drops every expired record and appends a new one for `token` (only its digest
  // is kept), created and last used at `now`. Fails with "remembered browser limit
  // reached" while 32 unexpired records remain (nothing written), or with the
  // store's error. (`register` itself is a reserved word.)
  boost::asio::awaitable<RememberedBrowser> register_browser(std::string name, std::string token,
                                                             int64_t now);
  // Moves the first unexpired record with `id` to last used at `now`, expiring 90
  // days later. Fails with "remembered browser expired" when there is none, or
  // with the store's error.
  boost::asio::awaitable<RememberedBrowser> renew(std::string id, int64_t now);
  // Removes every record with `id`, expired ones included; saves also when
  // nothing was removed. Fails with the store's error.
  boost::asio::awaitable<void> revoke(std::string id);
  // Writes `next` as the row, then makes it the list. On failure (JSON writing
  // or the database) throws, and the list stays as it was.
  boost::asio::awaitable<void> save(std::vector<Record> next);
};

struct Registry {
  std::string cookie;  // "tavorin_remember_" + digest of the own device id
  runtime::Mutex<Records> records;

  Registry(std::string cookie, Records initial)
      : cookie(std::move(cookie)), records(std::move(initial)) {}

  // Loads the registry of the own device id; any failure ends start-up:
  // "mobile browser registry exceeds limit", "invalid mobile browser
  // registry", or the JSON reader's or the store's error.
  static std::shared_ptr<Registry> open(const store::Store& store, std::string_view device_id);
};

}  // namespace mobile_trust
