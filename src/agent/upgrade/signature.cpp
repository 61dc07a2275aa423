#include "agent/upgrade/signature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  // The copy shares its position with `folder`, which an earlier walk left
  // at the end.
  ::rewinddir(dir.get());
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

// One folder of the walk: the names in it, and what is still to do with
// them in listing order (the next at the back). A subfolder comes twice: its
// record under its name, and its entries under its name and "/", which sorts
// them by the bytes of their paths wherever other names fall between.
struct Level {
  struct Step {
    uint32_t name;
    bool descend;
  };
  std::string path;  // relative to the bundle; empty for the bundle itself
  std::vector<std::string> names;
  std::vector<Step> steps;
  Fd fd;  // open while the walk is in this folder, closed while it is below
};

bool listed_before(const Level& level, Level::Step a, Level::Step b) {
  const std::string_view x = level.names[a.name];
  const std::string_view y = level.names[b.name];
  // The byte at `k` of a name with "/" added for a descent; -1 past the end.
  auto at = [](std::string_view s, bool descend, size_t k) -> int {
    if (k < s.size()) return static_cast<unsigned char>(s[k]);
    return k == s.size() && descend ? '/' : -1;
  };
  const size_t common = std::min(x.size(), y.size());
  if (const int c = x.substr(0, common).compare(y.substr(0, common)); c != 0) return c < 0;
  for (size_t k = common;; ++k) {
    const int p = at(x, a.descend, k);
    const int q = at(y, b.descend, k);
    if (p != q) return p < q;
    if (p < 0) return false;
  }
}

Fd open_level(int root, const std::string& path) {
  Fd fd(path.empty() ? ::fcntl(root, F_DUPFD_CLOEXEC, 0)
                     : open_beneath(root, path, O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) throw Error::io(errno);
  return fd;
}

Level read_level(int root, std::string path) {
  Level level;
  level.path = std::move(path);
  level.fd = open_level(root, level.path);
  level.names = folder_names(level.fd.get());
  for (uint32_t i = 0; i < level.names.size(); ++i) {
    level.steps.push_back({i, false});
    struct stat st {};
    if (::fstatat(level.fd.get(), level.names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw Error::io(errno);
    if (S_ISDIR(st.st_mode)) level.steps.push_back({i, true});
  }
  std::sort(level.steps.begin(), level.steps.end(),
            [&](Level::Step a, Level::Step b) { return listed_before(level, b, a); });
  return level;
}

// Calls visit(folder, name, path) for every entry below the open bundle
// `root` but the signature, in the order of the bytes of `path`. A loop over
// the folders it is in, each reopened beneath the bundle when the walk comes
// back to it: one folder descriptor at a time whatever the depth, and no
// path kept but those of the folders it is in.
template <typename Visit>
void walk_bundle(int root, Visit visit) {
  std::vector<Level> levels;
  levels.push_back(read_level(root, ""));
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.steps.empty()) {
      levels.pop_back();
      continue;
    }
    const Level::Step step = level.steps.back();
    level.steps.pop_back();
    const std::string& name = level.names[step.name];
    std::string path = level.path.empty() ? name : level.path + "/" + name;
    if (step.descend) {
      level.fd = Fd();
      levels.push_back(read_level(root, std::move(path)));
      continue;
    }
    if (path == signature_file) continue;
    if (level.fd.get() < 0) level.fd = open_level(root, level.path);
    visit(level.fd.get(), name, path);
  }
}

// Appends the record of the entry `name` of the open folder `folder`, at
// `path` below the bundle, to `out`.
void append_record(int root, int folder, const std::string& name, const std::string& path,
                   std::string& out) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error::io(errno);
  if (S_ISDIR(st.st_mode)) {
    put_text(out, path);
    out.push_back('d');
  } else if (S_ISREG(st.st_mode)) {
    const Fd file(open_at(folder, name, O_RDONLY | O_NONBLOCK));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) throw Error::io(errno);
    if (!S_ISREG(opened.st_mode)) throw Error("unsupported entry type: " + path);
    const auto digest = hash_file(file.get());
    put_text(out, path);
    out.push_back('f');
    put_u32(out, opened.st_mode & 07777);
    put_u64(out, static_cast<uint64_t>(opened.st_size));
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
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
    put_text(out, path);
    out.push_back('l');
    put_text(out, target);
  } else {
    throw Error("unsupported entry type: " + path);
  }
}

// The size of the entry's record as its lstat gives it, 0 for a type
// append_record refuses.
size_t record_size(int folder, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  const size_t head = 8 + path.size() + 1;
  if (S_ISDIR(st.st_mode)) return head;
  if (S_ISREG(st.st_mode)) return head + 4 + 8 + 32;
  if (S_ISLNK(st.st_mode)) return head + 8 + static_cast<size_t>(st.st_size);
  return 0;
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
  std::string listing = "tavorin bundle listing 1\n";
  // Sized first: a listing grown by doubling would for a while hold its old
  // copy beside the new one.
  size_t size = listing.size();
  walk_bundle(root.get(), [&](int folder, const std::string& name, const std::string& path) {
    size += record_size(folder, name, path);
  });
  listing.reserve(size);
  walk_bundle(root.get(), [&](int folder, const std::string& name, const std::string& path) {
    append_record(root.get(), folder, name, path, listing);
  });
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
