/*
 * Builds a fake release for tests to offer. zip_bundle walks a bundle folder and packs it into a
 * zip whose entries all sit under one top folder. offer registers three answers on a fake::Site,
 * which the updater follows in turn: the release index, the tag's metadata carrying the package's
 * size and SHA-256 digest, and the package download itself.
 */
#include "release_offer.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

#include "agent/upgrade/extract.hpp"
#include "agent/upgrade/target.hpp"
#include "transport/crypto.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;

namespace fake {

std::string zip_bundle(const fs::path& bundle, const std::string& top) {
  // An empty top falls back to the bundle path the package layout names.
  const std::string prefix = top.empty() ? upgrade::package_bundle().string() : top;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) paths.push_back(e.path());
  // Sorting makes the entry order, and so the zip bytes, independent of the iterator's order; a
  // parent folder always sorts before its children.
  std::sort(paths.begin(), paths.end());
  std::vector<ziptest::Entry> entries;
  for (const fs::path& p : paths) {
    const std::string name = prefix + "/" + p.lexically_relative(bundle).string();
    // symlink_status rather than status, so a link is recorded as a link instead of being
    // followed.
    const fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      entries.push_back(ziptest::link_entry(name, fs::read_symlink(p).string()));
    } else if (fs::is_directory(st)) {
      entries.push_back(ziptest::folder_entry(name + "/"));
    } else {
      // One read: a bundle's executable may be over 100 MB.
      std::string data(fs::file_size(p), '\0');
      std::ifstream(p, std::ios::binary)
          .read(data.data(), static_cast<std::streamsize>(data.size()));
      // The 0777 mask keeps only the owner, group and other rwx bits; setuid, setgid and sticky
      // bits are dropped.
      entries.push_back(ziptest::file_entry(name, std::move(data),
                                            static_cast<uint32_t>(st.permissions()) & 0777));
    }
  }
  return ziptest::make(entries);
}

void offer(Site& site, std::string_view tag, const std::string& zip, bool hold) {
  site.answer("/release.json", {.body = R"({"tag":")" + std::string(tag) + R"("})"});
  const std::string name = "Tavorin-0.2.0-" + std::string(upgrade::target) + ".zip";
  // The digest is taken over the exact bytes served at the download path, so metadata and package
  // agree.
  const std::string digest =
      transport::crypto::hex(transport::crypto::sha256({transport::crypto::bytes_of(zip)}));
  site.answer(
      "/api/repos/tavorin/agent/releases/tags/" + std::string(tag),
      {.body = R"({"tag_name":")" + std::string(tag) +
               R"(","draft":false,"published_at":"2026-12-01T10:00:00Z","assets":[{"name":")" +
               name + R"(","size":)" + std::to_string(zip.size()) +
               R"(,"state":"uploaded","digest":"sha256:)" + digest + R"("}]})"});
  site.answer("/downloads/" + std::string(tag) + "/" + name, {.body = zip, .hold = hold});
}

}  // namespace fake
