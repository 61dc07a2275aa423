#pragma once
// Where a symbolic link inside a folder tree leads, for the unpacking of a
// package and the check of a bundle: a link may point anywhere inside its
// tree, never out of it and never to an absolute path.
#include <cstddef>
#include <string>
#include <string_view>

namespace upgrade {

enum class LinkWay { inside, absolute, outside, empty };

// Judges `target` by its text alone, for a link `depth` folders below the
// tree's top. It cannot see a way out through another link.
LinkWay link_text_way(std::string_view target, size_t depth);

// Resolves the link at `path` (relative to the tree's open folder `root`)
// beneath that folder: outside when the kernel refuses to leave it, inside
// otherwise, also when the target does not exist. Throws the I/O error of
// any other failure. Blocking.
LinkWay link_resolved_way(int root, const std::string& path);

// Opens `path` (relative to the tree's open folder `root`) with `flags`
// (close-on-exec is added) without following any link on the way and without
// leaving the tree: a walk reaches any depth with no descriptor per level.
// Throws the I/O error (ELOOP for a link, ENAMETOOLONG past PATH_MAX). Blocking.
int open_beneath(int root, const std::string& path, int flags);

}  // namespace upgrade
