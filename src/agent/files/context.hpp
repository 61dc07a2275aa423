#pragma once
// What the transfer file operations need of the running agent: the data
// directory (for the spool), the store (to save transfer records) and the
// change notice. The shared state hands one of these down; tests build their own.
#include <filesystem>
#include <functional>

namespace store {
class Store;
}

namespace files {

struct Context {
  std::filesystem::path data_dir;
  store::Store* store = nullptr;
  // One change notice on the agent's broadcast; may be empty (no listener).
  std::function<void()> changed;

  void notify() const {
    if (changed) changed();
  }
};

}  // namespace files
