/*
 * Wraps the transport's running hash behind a private Context held by unique_ptr. Construction,
 * update and finish each run through digesting, which replaces any tavorin::Error from the engine
 * with one fixed message.
 */
#include "agent/files/digest.hpp"

#include "protocol/error.hpp"
#include "transport/crypto.hpp"

namespace files {

namespace {

// The file layer reports its own text whatever the digest engine said.
template <typename F>
auto digesting(F f) {
  try {
    return f();
  } catch (const tavorin::Error&) {
    throw tavorin::Error("sha-256 computation failed");
  }
}

}  // namespace

struct Sha256::Context {
  transport::crypto::Sha256 hash;
};

Sha256::Sha256() : context_(digesting([] { return std::make_unique<Context>(); })) {}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // digesting returns what its callable returns, so the update step returns a dummy 0.
  digesting([&] {
    context_->hash.update(bytes);
    return 0;
  });
}

std::string Sha256::finish() {
  return digesting([&] { return transport::crypto::hex(context_->hash.finish()); });
}

}  // namespace files
