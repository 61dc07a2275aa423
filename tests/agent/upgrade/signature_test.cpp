/*
 * Tests bundle signing and checking end to end. The Signature fixture builds a small bundle in a
 * mkdtemp folder, with an executable, a web page and an inner relative link, and signs it with a
 * key generated for the fixture; verify reduces each check to "ok" or the reason under the
 * invalid-signature error. The cases cover every kind of change, bad keys and signatures,
 * extraction from a zip laid out as a release, a 400-folder-deep bundle under a tight descriptor
 * limit, the exact bytes that are signed, and the standalone signing tool.
 */
#include "agent/upgrade/signature.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "agent/upgrade/extract.hpp"
#include "bundle_signer.hpp"
#include "protocol/error.hpp"
#include "transport/crypto.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;

namespace {

class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "signature-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    app = root / "Tavorin.app";
  }
  void TearDown() override { fs::remove_all(root); }

  // A signed bundle with an executable, the web files and the inner web link.
  void make_bundle() {
    // Removes any earlier bundle so every case starts from the same freshly signed state,
    // including the executable's mode and the link set here.
    fs::remove_all(app);
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources/web");
    std::ofstream(app / "Contents/Info.plist") << "plist";
    std::ofstream(app / "Contents/MacOS/tavorin-agent") << "#!/bin/sh\nexit 0\n";
    fs::permissions(app / "Contents/MacOS/tavorin-agent", fs::perms(0755));
    std::ofstream(app / "Contents/Resources/web/index.html") << "<html>";
    // A relative link that stays inside the bundle, the kind the check accepts.
    fs::create_symlink("../Resources/web", app / "Contents/MacOS/web");
    signer::sign(app, seed);
  }

  // "ok" or the reason under "Mac update signature is invalid".
  std::string verify(const std::string& key) const {
    try {
      upgrade::verify_bundle(app, key);
      return "ok";
    } catch (const tavorin::Error& e) {
      // Errors other than the invalid-signature one are tagged, so they can never match an
      // expected reason.
      if (e.message() != "Mac update signature is invalid") return "other error: " + e.message();
      // The reason is the second chain entry; a chain of one entry gives "no reason".
      return e.chain().size() > 1 ? e.chain()[1] : "no reason";
    }
  }

  fs::path root;
  fs::path app;
  signer::Seed seed = signer::generate();
};

TEST_F(Signature, EveryChangeBreaksTheSignature) {
  const std::string key = signer::public_hex(seed);
  const std::string other_key = signer::public_hex(signer::generate());
  // Overwrites bundle.sig with size copies of one byte, to test the length check and a signature
  // of the right length that still does not verify.
  auto write_signature = [&](size_t size) {
    std::ofstream(app / "Contents/bundle.sig", std::ios::binary | std::ios::trunc)
        << std::string(size, 'S');
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string expected;
    // An empty override means the fixture's key, "-" means an empty key, and anything else is used
    // as given.
    std::string key_override = "";
  };
  const Case cases[] = {
      {"intact", [] {}, "ok"},
      {"a byte changed",
       [&] { std::ofstream(app / "Contents/Resources/web/index.html") << "<html!"; },
       "signature does not verify"},
      {"a file added", [&] { std::ofstream(app / "Contents/Resources/extra") << ""; },
       "signature does not verify"},
      {"an empty folder added", [&] { fs::create_directory(app / "Contents/Plugins"); },
       "signature does not verify"},
      {"a file removed", [&] { fs::remove(app / "Contents/Info.plist"); },
       "signature does not verify"},
      {"a mode changed",
       [&] { fs::permissions(app / "Contents/MacOS/tavorin-agent", fs::perms(0700)); },
       "signature does not verify"},
      {"a link retargeted",
       [&] {
         fs::remove(app / "Contents/MacOS/web");
         // Only a trailing slash differs, and the target still resolves to the same folder, yet
         // the signed link text changes.
         fs::create_symlink("../Resources/web/", app / "Contents/MacOS/web");
       },
       "signature does not verify"},
      {"an absolute link",
       [&] {
         fs::remove(app / "Contents/MacOS/web");
         fs::create_symlink("/etc", app / "Contents/MacOS/web");
       },
       "absolute link: Contents/MacOS/web"},
      {"an escaping link",
       [&] {
         fs::remove(app / "Contents/MacOS/web");
         fs::create_symlink("../../../x", app / "Contents/MacOS/web");
       },
       "link leads out of the bundle: Contents/MacOS/web"},
      {"a way out through another link",
       [&] {
         fs::create_symlink("..", app / "Contents/up");
         // Each link alone stays inside the bundle, but out resolves through up to the folder
         // above the bundle.
         fs::create_symlink("up/..", app / "Contents/out");
       },
       "link leads out of the bundle: Contents/out"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0644), 0); },
       "unsupported entry type: Contents/pipe"},
      {"another key", [] {}, "signature does not verify", other_key},
      {"63 signature bytes", [&] { write_signature(63); }, "signature is not 64 bytes"},
      {"65 signature bytes", [&] { write_signature(65); }, "signature is not 64 bytes"},
      {"64 other bytes", [&] { write_signature(64); }, "signature does not verify"},
      {"no signature", [&] { fs::remove(app / "Contents/bundle.sig"); }, "signature missing"},
      {"signature is a link",
       [&] {
         fs::rename(app / "Contents/bundle.sig", root / "sig");
         // A link in place of the signature file counts as missing, so no signature is read
         // through it from outside the bundle.
         fs::create_symlink(root / "sig", app / "Contents/bundle.sig");
       },
       "signature missing"},
      {"no bundle", [&] { fs::remove_all(app); }, "no bundle folder"},
      {"bundle is a link",
       [&] {
         fs::rename(app, root / "real.app");
         // A bundle root that is a link counts as no bundle folder at all.
         fs::create_directory_symlink(root / "real.app", app);
       },
       "no bundle folder"},
      {"no release key", [] {}, "no release key configured", "-"},
      {"malformed release key", [] {}, "invalid release key", "abcd"},
  };
  for (const Case& c : cases) {
    // Brings back nothing from the two renaming cases: their moved files are cleared before
    // make_bundle rebuilds the bundle.
    fs::remove_all(root / "real.app");
    fs::remove(root / "sig");
    make_bundle();
    c.change();
    const std::string use = c.key_override.empty()  ? key
                            : c.key_override == "-" ? ""
                                                    : c.key_override;
    EXPECT_EQ(verify(use), c.expected) << c.what;
  }
}

// The packaged form: a signed bundle zipped as a release would be, and unzipped here.
TEST_F(Signature, ExtractUnpacksAndChecks) {
  make_bundle();
  // Entries are named under package_bundle(), the path where extract looks for the bundle inside
  // the archive.
  const std::string prefix = upgrade::package_bundle().string();
  std::vector<ziptest::Entry> entries;
  for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = prefix + "/" + it->path().lexically_relative(app).string();
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    // lstat keeps links as link entries holding their target text instead of following them; files
    // keep their permission bits so the signed modes survive the zip.
    if (S_ISLNK(st.st_mode)) {
      entries.push_back(ziptest::link_entry(name, fs::read_symlink(it->path()).string()));
    } else if (S_ISDIR(st.st_mode)) {
      entries.push_back(ziptest::folder_entry(name + "/"));
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      entries.push_back(
          ziptest::file_entry(name, {std::istreambuf_iterator<char>(in), {}}, st.st_mode & 07777));
    }
  }
  const fs::path package = root / "package.zip";
  ziptest::write(package, entries);
  const fs::path bundle = upgrade::extract(package, root / "unpacked", signer::public_hex(seed));
  EXPECT_EQ(bundle, root / "unpacked" / upgrade::package_bundle());

  // Packaged under another folder: the signature check finds no bundle.
  for (auto& e : entries) e.name = "macos-aarch64-apple-darwin" + e.name.substr(e.name.find('/'));
  // Swapping the first path component puts the bundle under another top folder, so extract finds
  // nothing where the bundle should be.
  ziptest::write(package, entries);
  try {
    upgrade::extract(package, root / "unpacked2", signer::public_hex(seed));
    ADD_FAILURE() << "extracted";
  } catch (const tavorin::Error& e) {
    EXPECT_EQ(e.chain(),
              (std::vector<std::string>{"Mac update signature is invalid", "no bundle folder"}));
  }
}

// The listing holds no descriptor per level: a bundle 400 folders deep is
// signed and checked with 24 descriptors, and every change deep down counts.
TEST_F(Signature, DeepBundleIsListedWithAFewDescriptors) {
  make_bundle();
  fs::path deep = app / "Contents" / "Resources";
  // 400 levels of d: a walk holding one descriptor per level would run out under the limit of 24.
  for (int i = 0; i < 400; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "f") << "deep";
  // The link climbs two levels but stays inside the bundle, so it passes the link check.
  fs::create_symlink("../../d", deep / "l");
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit lowered = old;
  lowered.rlim_cur = 24;
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  std::string outcome;
  try {
    signer::sign(app, seed);
    outcome = verify(signer::public_hex(seed));
    // Changing the deepest file must break the signature, which shows that entries 400 levels down
    // are part of the listing.
    std::ofstream(deep / "f") << "changed";
    outcome += ", " + verify(signer::public_hex(seed));
  } catch (const std::exception& e) {
    outcome = e.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(outcome, "ok, signature does not verify");
}

// The listing as documented, byte for byte: the header, then the records in
// the order of the bytes of their paths, where names that sort between a
// folder and its entries ("a.b", "a-" between "a" and "a/x") fall between.
TEST_F(Signature, ListingIsSortedByTheBytesOfThePaths) {
  fs::create_directories(app / "a" / "x");
  fs::create_directories(app / "a0");
  std::ofstream(app / "a.b") << "ab";
  std::ofstream(app / "a" / "f") << "f";
  fs::create_symlink("a", app / "a-");
  std::ofstream(app / "\xff") << "";
  fs::create_directories(app / "Contents");
  std::ofstream(app / "Contents/bundle.sig") << "left out";
  // Encodes a string as 8 length bytes with the size in the last one, then its bytes; every string
  // here is shorter than 256 bytes, so the other seven stay zero.
  auto text = [](std::string_view s) {
    std::string out(8, '\0');
    out[7] = static_cast<char>(s.size());
    return out + std::string(s);
  };
  // A file record: the path, the type byte 'f', four fixed bytes, 8 size bytes with the length in
  // the last, then the SHA-256 digest of the content.
  auto file = [&](std::string_view path, std::string_view data) {
    const auto digest = transport::crypto::sha256({transport::crypto::bytes_of(data)});
    std::string out = text(path) + 'f' + std::string("\0\0\x01\xa4", 4) + std::string(7, '\0') +
                      static_cast<char>(data.size());
    return out + std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  };
  // Modes are set explicitly so the umask cannot change the fixed bytes in the file records.
  fs::permissions(app / "a.b", fs::perms(0644));
  fs::permissions(app / "a" / "f", fs::perms(0644));
  fs::permissions(app / "\xff", fs::perms(0644));
  // Byte order gives Contents, a, a-, a.b, a/f, a/x, a0, then the 0xff name last. bundle.sig is
  // left out, while Contents keeps its own folder record.
  const std::string expected = "tavorin bundle listing 1\n" + text("Contents") + 'd' + text("a") +
                               'd' + text("a-") + 'l' + text("a") + file("a.b", "ab") +
                               file("a/f", "f") + text("a/x") + 'd' + text("a0") + 'd' +
                               file("\xff", "");
  EXPECT_EQ(upgrade::bundle_listing(app), expected);
}

TEST_F(Signature, SigningToolMakesBundlesTheAgentAccepts) {
  make_bundle();
  fs::remove(app / "Contents/bundle.sig");
  const fs::path key_file = root / "release.key";
  // SIGN_BUNDLE_TOOL is supplied by the build as the path of the signing tool.
  const std::string tool = SIGN_BUNDLE_TOOL;
  FILE* out = ::popen((tool + " keygen " + key_file.string()).c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  ASSERT_EQ(::pclose(out), 0);
  // keygen prints the public key as 64 hex characters and a newline, and nothing else.
  const std::string key = std::string(line).substr(0, 64);
  EXPECT_EQ(std::string(line), key + "\n");
  // The key file is created readable and writable only by its owner.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms(0600));
  // A second keygen never replaces the key.
  EXPECT_NE(std::system((tool + " keygen " + key_file.string() + " >/dev/null 2>&1").c_str()), 0);

  // bundle.sig was removed above, so before the tool signs, the check finds no signature.
  EXPECT_EQ(verify(key), "signature missing");
  ASSERT_EQ(std::system((tool + " sign " + app.string() + " " + key_file.string()).c_str()), 0);
  EXPECT_EQ(verify(key), "ok");
}

}  // namespace
