/*
 * Builds the names of a transfer's spool and download files and does the whole-file work on them:
 * hashing, removing a spool file, checking a published name against the transfer, and cutting a
 * partial file back to its durable offset. hash_file reads in chunk_size pieces and feeds
 * matches_download. Its loop calls check_stop between pieces, so a stop ends it with
 * stopping_text.
 */
#include "agent/files/primitives.hpp"

#include <memory>
#include <vector>

#include "agent/files/digest.hpp"
#include "agent/files/durable.hpp"
#include "agent/files/layout.hpp"
#include "runtime/pool.hpp"

namespace files {

std::filesystem::path spool_folder(const std::filesystem::path& data_dir) {
  return data_dir / "spool";
}

std::filesystem::path spool_path(const Context& ctx, const protocol::Transfer& transfer) {
  // The suffix keeps both directions of one id apart: id "abc" incoming gives
  // data_dir/spool/abc.part, outgoing gives abc.send.
  const char* ext = transfer.direction == protocol::Direction::incoming ? ".part" : ".send";
  return spool_folder(ctx.data_dir) / (transfer.id + ext);
}

std::filesystem::path download_path(const protocol::Settings& settings,
                                    const protocol::Transfer& transfer) {
  return download_path_in(settings.download_dir, transfer);
}

void sync_dir(const std::filesystem::path& folder) {
  sync_folder(folder);
}

void check_stop() {
  if (runtime::stop_requested()) throw tavorin::Error(stopping_text);
}

std::string hash_file(const std::filesystem::path& path) {
  File file = open_read(path);
  Sha256 digest;
  std::vector<std::uint8_t> buffer(chunk_size);
  uint64_t offset = 0;
  for (;;) {
    check_stop();
    size_t n = read_at(file, offset, buffer);
    if (n == 0) break;
    digest.update(std::span(buffer).first(n));
    offset += n;
  }
  return digest.finish();
}

void remove_partial(const Context& ctx, const protocol::Transfer& transfer) {
  auto path = spool_path(ctx, transfer);
  // The spool is synced only when a name was actually removed; a missing file costs nothing.
  if (unlink_file(path)) sync_dir(path.parent_path());
}

bool matches_download(const std::filesystem::path& path, const protocol::Transfer& transfer) {
  Status st = stat_path(path);
  // Kind and size are checked first, so a wrong file never costs a full read and hash.
  if (st.kind != Kind::regular || st.size != transfer.size) return false;
  return hash_file(path) == transfer.sha256;
}

CutResult truncate_partial(const Context& ctx, const protocol::Transfer& transfer) {
  auto fail = [](CutStep step, tavorin::Error e) { return CutResult{step, std::move(e)}; };
  File file;
  try {
    file = open_write(spool_path(ctx, transfer));
  } catch (const tavorin::Error& e) {
    return fail(CutStep::cannot_open, e);
  }
  Status st;
  try {
    st = stat_file(file);
  } catch (const tavorin::Error& e) {
    return fail(CutStep::metadata, e);
  }
  // With offset 3 MiB and a 2 MiB file this returns too_short before any cut, since truncate would
  // pad with zeros.
  if (st.size < transfer.offset) {
    return fail(CutStep::too_short, tavorin::Error(missing_partial_text));
  }
  try {
    truncate(file, transfer.offset);
  } catch (const tavorin::Error& e) {
    return fail(CutStep::cut, e);
  }
  try {
    sync(file);
  } catch (const tavorin::Error& e) {
    return fail(CutStep::sync, e);
  }
  return {};
}

}  // namespace files
