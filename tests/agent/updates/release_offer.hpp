#pragma once
// A release as the fake site offers it to the updater: a bundle folder zipped
// (stored, uncompressed) at the place the package layout names, and the three
// answers that lead to it: the release index, the release metadata with the
// package's size and digest, and the package itself.
#include <filesystem>
#include <string>
#include <string_view>

#include "fake_site.hpp"

namespace fake {

// The zip of `bundle` with every entry under `top` ("linux-<target>/Tavorin.app"
// by default): files with their permission bits, folders, links as links.
std::string zip_bundle(const std::filesystem::path& bundle, const std::string& top = {});

// `site` offers the release `tag` (as "v0.2.0-preview.6") with `zip` as its
// package; with `hold`, the package stalls until the site's release().
void offer(Site& site, std::string_view tag, const std::string& zip, bool hold = false);

}  // namespace fake
