#pragma once
// Removal of a folder the updater made (a staging folder), with everything in
// it, through descriptors: links are removed, never followed, so nothing
// outside the folder is touched even if its contents came from a package.
//
// The walk is a loop, not a recursion, and holds at most three descriptors
// whatever the depth: the entries of each subfolder are moved up into the top
// folder under fresh names and the emptied subfolder is removed, so every
// entry moves once at most and a tree of any depth goes in linear time.
// A move never replaces an entry; where rename takes no flags it is a plain
// rename to a name seen free, which holds because the caller holds the
// folder's lock (leftovers.hpp) and nobody else writes in it.
// Blocking: run it off the executor threads.
#include <filesystem>

namespace upgrade {

// Removes `folder` with everything in it; a missing folder is no error.
// Throws "could not remove <folder>" over the reason when an entry cannot be
// removed; what was not removed by then stays.
void remove_tree(const std::filesystem::path& folder);

// Empties the open folder `fd` the same way (the descriptor stays open).
// Throws the I/O error of the first entry that cannot be removed.
void empty_folder(int fd);

}  // namespace upgrade
