#include "agent/files/primitives.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "agent/files/durable.hpp"
#include "agent/files/layout.hpp"

namespace files {

namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

[[noreturn]] void digest_failed() {
  throw tavorin::Error("sha-256 computation failed");
}

std::string hex(const unsigned char* bytes, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::filesystem::path spool_folder(const std::filesystem::path& data_dir) {
  return data_dir / "spool";
}

std::filesystem::path spool_path(const Context& ctx, const protocol::Transfer& transfer) {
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

std::string hash_file(const std::filesystem::path& path) {
  File file = open_read(path);
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) digest_failed();
  std::vector<std::uint8_t> buffer(chunk_size);
  uint64_t offset = 0;
  for (;;) {
    size_t n = read_at(file, offset, buffer);
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buffer.data(), n) != 1) digest_failed();
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) digest_failed();
  return hex(digest, len);
}

void remove_partial(const Context& ctx, const protocol::Transfer& transfer) {
  auto path = spool_path(ctx, transfer);
  if (unlink_file(path)) sync_dir(path.parent_path());
}

bool matches_download(const std::filesystem::path& path, const protocol::Transfer& transfer) {
  Status st = stat_path(path);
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
