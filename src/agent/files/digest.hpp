#pragma once
// A running SHA-256 over bytes fed in pieces, for files hashed as they stream.
// The file layer's face of the transport's running hash: hex output, and
// failures of the digest engine throw "sha-256 computation failed".
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace files {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // 64 lowercase hex digits; the digest cannot be fed afterwards.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace files
