#include "protocol/uuid.hpp"

#include <openssl/rand.h>

#include "protocol/error.hpp"

namespace protocol {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool hyphen_at(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string uuid_to_text(const Uuid& bytes) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::optional<Uuid> uuid_from_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid out{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (hyphen_at(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Uuid new_uuid_bytes() {
  Uuid out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw tavorin::Error("secure random source failed");
  }
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);  // version 4
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);  // RFC variant
  return out;
}

std::string new_uuid() {
  return uuid_to_text(new_uuid_bytes());
}

}  // namespace protocol
