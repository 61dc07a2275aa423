#include "agent/upgrade/signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

#include "agent/upgrade/fd.hpp"
#include "agent/upgrade/links.hpp"
#include "protocol/error.hpp"
#include "transport/crypto.hpp"

namespace upgrade {

namespace fs = std::filesystem;
using tavorin::Error;

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

int open_at(int dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Error::io(errno);
  return fd;
}

transport::crypto::Digest hash_file(int fd) {
  transport::crypto::Sha256 hash;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::io(errno);
    }
    if (n == 0) return hash.finish();
    hash.update(std::span<const std::uint8_t>(buffer).first(static_cast<size_t>(n)));
  }
}

// Path (relative to the bundle) to its record, sorted by the path's bytes.
using Records = std::map<std::string, std::string>;

// The names in the open folder `folder`, "." and ".." left out.
std::vector<std::string> folder_names(int folder) {
  // fdopendir takes over its own descriptor; `folder` stays ours.
  const int dup_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw Error::io(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dup_fd), &::closedir);
  if (!dir) {
    const int err = errno;
    ::close(dup_fd);
    throw Error::io(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw Error::io(errno);
      return names;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
}

// The record of the entry `name` of the open folder `folder`, at `path`
// below the bundle; a subfolder's path goes onto `pending`.
std::string entry_record(int root, int folder, const std::string& name, const std::string& path,
                         std::vector<std::string>& pending) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::io(errno);
  std::string record;
  put_text(record, path);
  if (S_ISDIR(st.st_mode)) {
    record.push_back('d');
    pending.push_back(path);
  } else if (S_ISREG(st.st_mode)) {
    const Fd file(open_at(folder, name, O_RDONLY | O_NONBLOCK));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) throw Error::io(errno);
    if (!S_ISREG(opened.st_mode)) throw Error("unsupported entry type: " + path);
    record.push_back('f');
    put_u32(record, opened.st_mode & 07777);
    put_u64(record, static_cast<uint64_t>(opened.st_size));
    const auto digest = hash_file(file.get());
    record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) throw Error::io(errno);
    target.resize(static_cast<size_t>(n));
    const size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    switch (link_text_way(target, depth)) {
      case LinkWay::absolute:
      case LinkWay::empty:
        throw Error("absolute link: " + path);
      case LinkWay::outside:
        throw Error("link leads out of the bundle: " + path);
      case LinkWay::inside:
        break;
    }
    if (link_resolved_way(root, path) != LinkWay::inside)
      throw Error("link leads out of the bundle: " + path);
    record.push_back('l');
    put_text(record, target);
  } else {
    throw Error("unsupported entry type: " + path);
  }
  return record;
}

// Every entry below the open bundle `root`. A loop over the folders still to
// list, each opened afresh beneath the bundle: one folder descriptor at a
// time whatever the depth.
Records list_bundle(int root) {
  Records out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const Fd folder(prefix.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0)
                                   : open_beneath(root, prefix, O_RDONLY | O_DIRECTORY));
    if (folder.get() < 0) throw Error::io(errno);
    for (const std::string& name : folder_names(folder.get())) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (path == signature_file) continue;
      out.emplace(path, entry_record(root, folder.get(), name, path, pending));
    }
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

void check_signature(const fs::path& bundle, std::string_view public_key_hex) {
  if (public_key_hex.empty()) throw Error("no release key configured");
  std::vector<std::uint8_t> key;
  try {
    key = transport::crypto::decode_hex(public_key_hex);
  } catch (const Error&) {
    throw Error("invalid release key");
  }
  if (key.size() != 32) throw Error("invalid release key");
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) throw Error("invalid release key");

  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("no bundle folder");
  const Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) throw Error::io(errno);

  std::string signature(65, '\0');
  {
    int fd;
    do {
      fd = ::openat(root.get(), std::string(signature_file).c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) throw Error("signature missing");
      throw Error::io(errno);
    }
    const Fd file(fd);
    struct stat sig {};
    if (::fstat(file.get(), &sig) != 0) throw Error::io(errno);
    if (!S_ISREG(sig.st_mode)) throw Error("signature missing");
    size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(file.get(), signature.data() + got, signature.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error::io(errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == signature.size()) break;
    }
    if (got != 64) throw Error("signature is not 64 bytes");
    signature.resize(64);
  }

  const std::string listing = bundle_listing(bundle);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    throw Error("signature does not verify");
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(listing.data()),
                       listing.size()) != 1) {
    ERR_clear_error();
    throw Error("signature does not verify");
  }
}

}  // namespace

std::string bundle_listing(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error("no bundle folder");
  const Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) throw Error::io(errno);
  const Records records = list_bundle(root.get());
  std::string listing = "tavorin bundle listing 1\n";
  for (const auto& [path, record] : records) listing += record;
  return listing;
}

void verify_bundle(const fs::path& bundle, std::string_view public_key_hex) {
  try {
    check_signature(bundle, public_key_hex);
  } catch (const Error& e) {
    throw Error("Mac update signature is invalid", e.chain(), e.code());
  }
}

}  // namespace upgrade
