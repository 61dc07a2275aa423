#pragma once
// The phone browsers the user chose to remember: one key-value row holding a
// JSON array of records, loaded once at start-up and shared by the whole run.
// Only the SHA-256 of each remember token is kept.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mutex.hpp"
#include "store/store.hpp"

namespace mobile_trust {

inline constexpr size_t kMaxRecords = 32;
inline constexpr size_t kMaxNameBytes = 80;

// Lowercase hex SHA-256 of the UTF-8 bytes of `text`.
std::string digest(std::string_view text);

// A remembered browser as stored: the public record and the token's digest.
struct Record {
  std::string id;
  std::string name;
  int64_t created_at = 0;
  int64_t last_used_at = 0;
  int64_t expires_at = 0;
  std::string token_sha256;
  bool operator==(const Record&) const = default;
};

std::string to_json(const std::vector<Record>& records);
// Throws the JSON reader's error for anything but an array of complete records.
std::vector<Record> records_from_json(std::string_view text);

struct Records {
  store::Store store;
  std::string key;
  std::vector<Record> list;
};

struct Registry {
  std::string cookie;
  runtime::Mutex<Records> records;

  Registry(std::string cookie, Records initial)
      : cookie(std::move(cookie)), records(std::move(initial)) {}

  // Loads the registry of the own device id; any failure ends start-up:
  // "mobile browser registry exceeds limit", "invalid mobile browser
  // registry", or the JSON reader's or the store's error.
  static std::shared_ptr<Registry> open(const store::Store& store, std::string_view device_id);
};

}  // namespace mobile_trust
