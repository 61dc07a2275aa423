#pragma once
// Builds stored (uncompressed) zip files byte by byte, so tests can write
// entries that no well-behaved tool would: names with "..", duplicates,
// FIFOs and devices (Unix mode in the external attributes), links.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace ziptest {

struct Entry {
  std::string name;
  std::string data;   // file contents, or a link's target
  uint32_t mode = 0;  // full Unix mode, type bits included (S_IFREG | 0644, ...)
};

inline Entry file_entry(std::string name, std::string data, uint32_t perm = 0644) {
  return {std::move(name), std::move(data), S_IFREG | perm};
}
inline Entry folder_entry(std::string name) {
  return {std::move(name), "", S_IFDIR | 0755};
}
inline Entry link_entry(std::string name, std::string target) {
  return {std::move(name), std::move(target), S_IFLNK | 0777};
}

inline uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::string make(const std::vector<Entry>& entries) {
  std::string out;
  std::string central;
  auto u16 = [](std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const Entry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(e.data);
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    u32(out, 0x04034b50);
    u16(out, 20);    // version needed
    u16(out, 0);     // flags
    u16(out, 0);     // stored
    u16(out, 0);     // time
    u16(out, 0x21);  // date: 1980-01-01
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20);  // made by Unix
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, e.mode << 16);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

inline void write(const std::string& path, const std::vector<Entry>& entries) {
  std::ofstream(path, std::ios::binary) << make(entries);
}

}  // namespace ziptest
