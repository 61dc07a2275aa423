#pragma once
// Removal of a folder the updater made (a staging folder), with everything in
// it, through descriptors: links are removed, never followed, so nothing
// outside the folder is touched even if its contents came from a package.
// Blocking; failures are ignored (a leftover staging folder is harmless).
#include <filesystem>

namespace upgrade {

void remove_tree(const std::filesystem::path& folder) noexcept;

}  // namespace upgrade
