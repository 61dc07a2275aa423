// tavorin-sign-bundle: signs test bundles the way releases are signed.
//   tavorin-sign-bundle keygen KEYFILE        new key; prints the public key in hex
//   tavorin-sign-bundle sign BUNDLE KEYFILE   writes BUNDLE/Contents/bundle.sig
// Built with the tests only; never installed.
#include <cstdio>
#include <exception>
#include <string_view>

#include "bundle_signer.hpp"

int main(int argc, char** argv) {
  try {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) {
      const signer::Seed seed = signer::generate();
      signer::write_key(argv[2], seed);
      std::printf("%s\n", signer::public_hex(seed).c_str());
      return 0;
    }
    if (command == "sign" && argc == 4) {
      signer::sign(argv[2], signer::read_key(argv[3]));
      return 0;
    }
    std::fputs("usage: tavorin-sign-bundle keygen KEYFILE | sign BUNDLE KEYFILE\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
