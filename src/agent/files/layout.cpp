#include "agent/files/layout.hpp"

#include "protocol/ids.hpp"

namespace files {

std::filesystem::path download_path_in(const std::filesystem::path& folder,
                                       const protocol::Transfer& transfer) {
  return folder / protocol::published_name(transfer.id, transfer.name);
}

}  // namespace files
