#pragma once
// The agent's identity (its static key pair, whose public half gives the
// device id every peer pins), its own device record and its settings, read
// from the store at start-up or made on the first start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace store {
class Store;
}

namespace agent {

inline constexpr std::uint64_t default_max_file_size = 2147483648;  // 2 GiB

struct Identity {
  std::vector<std::uint8_t> private_key;  // 32 bytes
  std::vector<std::uint8_t> public_key;   // 32 bytes
  std::string device_id;
};

// Reads "identity", or makes a key pair and writes it once. Throws the JSON
// or hex decoder's error for a malformed row, "invalid persisted identity"
// for a key that is not 32 bytes.
Identity load_identity(const store::Store& store);

// Reads "device" (or the default "linux <first 8 of the id>"), checks it
// against the identity ("persisted identity mismatch"), applies --name and
// writes the record back.
protocol::Device load_device(const store::Store& store, const std::string& device_id,
                             const std::optional<std::string>& name);

// Reads "settings" as stored (or the defaults: "downloads" in the data
// directory, 2 GiB) and writes them back.
protocol::Settings load_settings(const store::Store& store, const std::filesystem::path& data_dir);

// The --name rule: 1 to 80 characters counted before trimming, no control
// character anywhere, not blank. Gives the trimmed name, or nothing.
std::optional<std::string> command_line_name(std::string_view value);

}  // namespace agent
