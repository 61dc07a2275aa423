#pragma once
// A private temporary folder per test with a spool inside, plus small file helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/files/context.hpp"
#include "agent/files/fault.hpp"
#include "protocol/records.hpp"
#include "store/store.hpp"

namespace files::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "tavorin-files-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ at every position, so a misplaced write shows.
inline std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// 64 lowercase hex digits of the SHA-256 of `bytes`.
inline std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

// A transfer id that differs by `n`, in the canonical UUID form.
inline std::string transfer_id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  return buf;
}

inline const char* empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A data directory with its spool and download folders, the seam reset.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    fs::create_directory(spool());
    fs::create_directory(downloads());
    ctx_.data_dir = dir_.path();
  }
  fs::path spool() const { return dir_.path() / "spool"; }
  fs::path downloads() const { return dir_.path() / "downloads"; }

  static protocol::Transfer transfer(protocol::Direction d, std::string name = "report.pdf") {
    protocol::Transfer t;
    t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    t.peer_id = std::string(64, 'a');
    t.direction = d;
    t.name = std::move(name);
    t.status = protocol::TransferStatus::transferring;
    return t;
  }

  fault::Scope seam_;
  TempDir dir_;
  Context ctx_;
};

// The durability-relevant steps recorded since start_trace(), as "op name"
// with the last path component ("save <id>" for store saves).
inline std::vector<std::string> durable_steps() {
  std::vector<std::string> out;
  for (const auto& e : fault::trace()) {
    using fault::Op;
    if (e.op == Op::open || e.op == Op::read || e.op == Op::stat) continue;
    out.push_back(std::string(fault::to_string(e.op)) + " " + fs::path(e.path).filename().string());
  }
  return out;
}

// FilesTest with a store in the data directory and a counter of change notices.
class StoreTest : public FilesTest {
 protected:
  StoreTest() : store_(store::Store::open(dir_.path() / "tavorin.sqlite3")) {
    ctx_.store = &store_;
    ctx_.changed = [this] { ++notices_; };
  }

  // In a forked child: the parent's database worker thread does not exist
  // there, so the child talks to the file through a connection of its own.
  // The child ends with _exit, so neither store is ever closed in it.
  void use_own_store_in_child() {
    ctx_.store = new store::Store(store::Store::open(dir_.path() / "tavorin.sqlite3"));
  }

  // Puts the record into the store as it stands.
  void stored(const protocol::Transfer& t) { store_.reserve(t); }
  protocol::Transfer loaded(const protocol::Transfer& t) const { return store_.transfer(t.id); }

  protocol::Settings settings(uint64_t max = 1ull << 40) const {
    return protocol::Settings{downloads().string(), max};
  }

  store::Store store_;
  int notices_ = 0;
};

}  // namespace files::test
