/*
 * Looks up and fetches releases over HTTP. latest reads a small index at the release site, parses
 * its tag with parse_version, and returns a Release only when it ranks above the running agent's
 * version. Release::download reads the release's metadata document, and expected_package checks
 * that exactly one uploaded asset carries the package name and a sha256 digest. It then streams
 * the package through PackageBody into a PackageSink that counts and hashes it. Update renders the
 * outcome of a check as JSON or as a log string.
 */
#include "agent/updates/release.hpp"

#include <vector>

#include "agent/log/version.hpp"
#include "agent/updates/package_sink.hpp"
#include "protocol/error.hpp"
#include "protocol/json.hpp"

namespace updates {

using tavorin::Error;
namespace json = protocol::json;

namespace {

// Byte caps on the index body read by latest and the metadata body read by download; a longer body
// fails in the client's text reader.
constexpr size_t index_limit = 1024;
constexpr size_t metadata_limit = 1'048'576;

// The typed reader also takes a struct written as an array of its fields;
// these documents are objects and nothing else.
void need_object(const json::Value& v, std::string_view expected) {
  if (v.kind != json::Kind::object) json::invalid_type(v, expected);
}

struct Asset {
  std::string name;
  uint64_t size = 0;
  std::string state;
  std::optional<std::string> digest;
};

// The defaults are the rejecting values: if the draft flag or the publication time is never read,
// expected_package refuses the release.
struct Metadata {
  std::string tag_name;
  bool draft = true;
  bool published = false;
  std::vector<Asset> assets;
};

// Parses one element of the assets array; digest is the only optional member and stays empty when
// absent.
Asset read_asset(const json::Value& v) {
  need_object(v, "struct Asset");
  Asset a;
  json::read_struct(
      v, "struct Asset",
      {
          {"name", [&](const json::Value& x) { a.name = json::read_string(x); }},
          {"size", [&](const json::Value& x) { a.size = json::read_u64(x); }},
          {"state", [&](const json::Value& x) { a.state = json::read_string(x); }},
          {"digest", [&](const json::Value& x) { a.digest = json::read_string(x); }, true},
      });
  return a;
}

// Every element of assets is kept in document order, duplicates included, so expected_package can
// see two assets with one name.
Metadata read_metadata(std::string_view text) {
  const json::Value v = json::parse(text);
  need_object(v, "struct GitHubRelease");
  Metadata m;
  json::read_struct(
      v, "struct GitHubRelease",
      {
          {"tag_name", [&](const json::Value& x) { m.tag_name = json::read_string(x); }},
          {"draft", [&](const json::Value& x) { m.draft = json::read_bool(x); }},
          // Only whether it is there matters; null counts as absent.
          {"published_at",
           [&](const json::Value& x) {
             json::read_string(x);
             m.published = true;
           },
           true},
          {"assets",
           [&](const json::Value& x) {
             // The array kind is checked here; each element then goes through read_asset, which
             // needs an object.
             if (x.kind != json::Kind::array) json::invalid_type(x, "a sequence");
             for (const json::Value& item : x.items) m.assets.push_back(read_asset(item));
           }},
      });
  return m;
}

struct Expected {
  uint64_t size = 0;
  Digest digest{};
};

// The checks run in a fixed order so that each failure names its cause: tag, draft and
// publication, then the named asset, its state and size, then its digest. Example: "sha256:"
// followed by 64 hex digits decodes to 32 bytes and passes only if out.digest holds exactly that
// many.
Expected expected_package(const Metadata& m, const std::string& tag, const std::string& name) {
  if (m.tag_name != tag || m.draft || !m.published) throw Error("release is not published");
  const Asset* asset = nullptr;
  for (const Asset& a : m.assets) {
    if (a.name != name) continue;
    // Two files under one name leave it open which one was meant, even when they agree.
    if (asset) throw Error("invalid release package");
    asset = &a;
  }
  if (!asset) throw Error("release package is missing");
  // Size 0 is refused as well as anything over max_package_size, so the sink is never set up for
  // an empty or oversized package.
  if (asset->state != "uploaded" || asset->size == 0 || asset->size > max_package_size)
    throw Error("invalid release package");
  constexpr std::string_view prefix = "sha256:";
  if (!asset->digest || !asset->digest->starts_with(prefix))
    throw Error("release package digest is missing");
  const std::vector<std::uint8_t> bytes =
      transport::crypto::decode_hex(std::string_view(*asset->digest).substr(prefix.size()));
  Expected out;
  if (bytes.size() != out.digest.size()) throw Error("invalid package digest");
  std::copy(bytes.begin(), bytes.end(), out.digest.begin());
  out.size = asset->size;
  return out;
}

// The package body goes straight through the sink: nothing of it is kept.
class PackageBody : public upgrade::Body {
 public:
  explicit PackageBody(PackageSink& sink) : sink_(sink) {}
  void begin(long status) override {
    // The client calls this before any piece is fed, so a non-200 answer is refused before a byte
    // reaches the sink.
    if (status != 200) throw Error("unexpected package status");
  }
  // A throw from the sink lands in the client's write callback, which aborts the transfer; get
  // then rethrows the same exception.
  void feed(std::span<const std::uint8_t> piece) override { sink_.feed(piece); }

 private:
  PackageSink& sink_;
};

}  // namespace

std::string Release::tag() const {
  // Appended rather than "v" + text: GCC 12 reports a false overlap at -O3 for the latter.
  std::string tag = "v";
  tag += version.text();
  return tag;
}

// Built from the numeric parts only: version 1.2.3 with preview 4 still gives "-1.2.3-" followed
// by target.
std::string Release::package_name() const {
  return "Tavorin-" + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch) + "-" + std::string(target) + ".zip";
}

// Makes two requests in order, sharing stop: the metadata through a client with the metadata
// time-out, then the package through http() with the package time-out.
void Release::download(const upgrade::Config& config, const files::File& destination,
                       Stop stop) const {
  const std::string tag = this->tag();
  const std::string name = package_name();

  const upgrade::Client api(
      {.timeout = config.metadata_timeout, .ca_file = config.ca_file, .stop = stop});
  const std::string metadata =
      api.get_text(config.api_base + "/repos/" + config.account + "/" + config.repository +
                       "/releases/tags/" + tag,
                   {"User-Agent: Tavorin", "Accept: application/vnd.github+json"}, metadata_limit,
                   "unexpected release status");
  // Throws before anything is written to destination when the metadata does not describe a usable
  // package.
  const Expected expected = expected_package(read_metadata(metadata), tag, name);

  // No size cap on the request: the sink's count decides, with or without an
  // announced length, and stops within one piece of the expected size.
  PackageSink sink(destination, expected.size, expected.digest);
  PackageBody body(sink);
  http(config, std::move(stop))
      .get(config.release_base + "/downloads/" + tag + "/" + name, {"Accept-Encoding: identity"},
           body);
  // Reached only when get returned without throwing, so the sink's final step runs after a
  // complete transfer.
  sink.finish();
}

std::optional<Release> latest(const upgrade::Config& config, Stop stop) {
  const upgrade::Client client(
      {.timeout = config.index_timeout, .ca_file = config.ca_file, .stop = std::move(stop)});
  const std::string body =
      client.get_text(config.release_base + "/release.json", {"Cache-Control: no-cache"},
                      index_limit, "unexpected release status");
  const json::Value index = json::parse(body);
  need_object(index, "struct ReleaseIndex");
  std::string tag;
  json::read_struct(index, "struct ReleaseIndex",
                    {{"tag", [&](const json::Value& x) { tag = json::read_string(x); }}});
  if (!tag.starts_with('v')) throw Error("missing release tag prefix");
  Version release = parse_version(std::string_view(tag).substr(1));
  // An equal or older release yields nothing. Example: if the agent runs 0.3.0 and the index tag
  // is v0.3.0-preview.2, the result is nothing, because a release ranks above its previews.
  if (release <= parse_version(agent::version)) return std::nullopt;
  return Release{.version = std::move(release)};
}

upgrade::Client http(const upgrade::Config& config, Stop stop) {
  return upgrade::Client(
      {.timeout = config.package_timeout, .ca_file = config.ca_file, .stop = std::move(stop)});
}

// The version member is written only for available; the other statuses carry status alone.
std::string Update::json() const {
  json::Writer w;
  w.begin_object().key("status");
  switch (status) {
    case Status::current:
      w.string("current");
      break;
    case Status::available:
      w.string("available").key("version").string(version);
      break;
    case Status::unsupported:
      w.string("unsupported");
      break;
  }
  return std::move(w.end_object()).take();
}

std::string Update::debug() const {
  switch (status) {
    case Status::current:
      return "Current";
    case Status::available:
      return "Available(" + version + ")";
    case Status::unsupported:
      return "Unsupported";
  }
  // Reached only for a status value outside the three enumerators.
  return {};
}

}  // namespace updates
