/*
 * Loads or creates the agent's persisted identity, device record and settings from the store at
 * start-up, and checks a --name value. load_identity gives the device id that load_device checks
 * the stored "device" row against, so it comes first. load_device and load_settings each write
 * their record back, whether it was read or built from defaults. The identity row is a JSON array
 * of two hex strings: the private key, then the public key.
 */
#include "agent/main/identity.hpp"

#include "agent/main/platform.hpp"
#include "protocol/error.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"
#include "store/store.hpp"
#include "transport/crypto.hpp"
#include "transport/identity.hpp"

namespace agent {

using tavorin::Error;

namespace {

constexpr size_t key_size = 32;
constexpr size_t max_name_chars = 80;

// Parses the "identity" row. Anything but a two-element JSON array is rejected through the JSON
// helpers, and each element must be a string.
std::vector<std::string> read_key_texts(std::string_view row) {
  namespace json = protocol::json;
  json::Value value = json::parse(row);
  if (value.kind != json::Kind::array) json::invalid_type(value, "a tuple of size 2");
  if (value.items.size() != 2) {
    json::fail(
        "invalid length " + std::to_string(value.items.size()) + ", expected a tuple of size 2",
        value.end);
  }
  return {json::read_string(value.items[0]), json::read_string(value.items[1])};
}

std::string key_row(const transport::KeyPair& pair) {
  protocol::json::Writer w;
  w.begin_array()
      .string(transport::crypto::hex(pair.private_key))
      .string(transport::crypto::hex(pair.public_key))
      .end_array();
  return std::move(w).take();
}

}  // namespace

Identity load_identity(const store::Store& store) {
  std::optional<std::string> row = store.get_json("identity");
  if (!row) {
    transport::KeyPair pair = transport::keypair();
    // Written before anything else uses the pair: the id must never change.
    row = key_row(pair);
    store.put_json("identity", *row);
  }
  // A freshly written row is parsed back by the same path as a stored one, so both pass the same
  // size checks.
  std::vector<std::string> texts = read_key_texts(*row);
  Identity identity;
  identity.private_key = transport::crypto::decode_hex(texts[0]);
  identity.public_key = transport::crypto::decode_hex(texts[1]);
  // A 32-byte key is 64 hex digits, so a row with keys of any other length stops start-up here.
  if (identity.private_key.size() != key_size || identity.public_key.size() != key_size) {
    throw Error("invalid persisted identity");
  }
  identity.device_id = transport::device_id(identity.public_key);
  return identity;
}

protocol::Device load_device(const store::Store& store, const std::string& device_id,
                             const std::optional<std::string>& name) {
  std::optional<protocol::Device> stored = store.get<protocol::Device>("device");
  protocol::Device device;
  if (stored) {
    device = std::move(*stored);
    if (device.id != device_id) throw Error("persisted identity mismatch");
  } else {
    // For the id "abcdef0123…", the default name is "linux abcdef01" and the platform is "linux".
    device = protocol::Device{device_id, std::string(platform) + " " + device_id.substr(0, 8),
                              std::string(platform)};
  }
  if (name) {
    // A name that fails command_line_name stops start-up instead of being dropped.
    auto accepted = command_line_name(*name);
    if (!accepted) throw Error("name must contain 1 to 80 characters");
    device.name = std::move(*accepted);
  }
  store.put("device", device);
  return device;
}

protocol::Settings load_settings(const store::Store& store, const std::filesystem::path& data_dir) {
  std::optional<protocol::Settings> stored = store.get<protocol::Settings>("settings");
  // Stored values stand as they are, even a max_file_size the API would refuse.
  protocol::Settings settings =
      stored ? std::move(*stored)
             : protocol::Settings{protocol::text::sanitize_utf8((data_dir / "downloads").string()),
                                  default_max_file_size};
  store.put("settings", settings);
  return settings;
}

std::optional<std::string> command_line_name(std::string_view value) {
  namespace text = protocol::text;
  // Bytes that are not UTF-8 have no characters to count and cannot be stored.
  if (!text::valid_utf8(value)) return std::nullopt;
  // The 80-character limit counts the code points of the untrimmed value, so two spaces plus 79
  // letters fail, although the trimmed form has only 79.
  if (text::count_code_points(value) > max_name_chars || text::has_control(value)) {
    return std::nullopt;
  }
  std::string_view trimmed = text::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace agent
