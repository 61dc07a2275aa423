/*
 * Builds the paths a transfer uses in a folder: the published name from protocol::published_name,
 * and a hidden draft name made of the transfer id between a fixed prefix and suffix.
 * draft_transfer_id reverses the draft naming so a sweep can recognise drafts.
 */
#include "agent/files/layout.hpp"

#include "protocol/ids.hpp"

namespace files {

namespace {

constexpr std::string_view kDraftPrefix = ".tavorin-transfer-";
constexpr std::string_view kDraftSuffix = ".part";

}  // namespace

std::filesystem::path download_path_in(const std::filesystem::path& folder,
                                       const protocol::Transfer& transfer) {
  return folder / protocol::published_name(transfer.id, transfer.name);
}

std::filesystem::path draft_path_in(const std::filesystem::path& folder,
                                    const protocol::Transfer& transfer) {
  std::string name(kDraftPrefix);
  name.append(transfer.id).append(kDraftSuffix);
  return folder / name;
}

std::optional<std::string> draft_transfer_id(std::string_view name) {
  // The strict length check demands at least one character between prefix and suffix, so the bare
  // prefix plus suffix is rejected. For example, ".tavorin-transfer-abc.part" yields "abc".
  if (name.size() <= kDraftPrefix.size() + kDraftSuffix.size() || !name.starts_with(kDraftPrefix) ||
      !name.ends_with(kDraftSuffix))
    return std::nullopt;
  name.remove_prefix(kDraftPrefix.size());
  name.remove_suffix(kDraftSuffix.size());
  return std::string(name);
}

}  // namespace files
