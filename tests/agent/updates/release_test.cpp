/*
 * Tests the updater's release check and package download against a fake::Site on loopback.
 * ReleaseSite gives each test a fresh site, a config from fake::config_for(site) and a per-test
 * temp folder. Its check() turns updates::latest into one string, so each table row compares a
 * single value. Download adds a 0.3.0-preview.2 release with good metadata. Its download() writes
 * into a newly created file, so what the file holds after a case came from that case alone.
 */
#include "agent/updates/release.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent/updates/updater.hpp"
#include "fake_site.hpp"
#include "protocol/error.hpp"
#include "transport/crypto.hpp"

namespace fs = std::filesystem;
using fake::Answer;

namespace {

constexpr auto target = upgrade::target;

// The tag is pasted in without escaping, so a row can put spaces or an empty text into it.
std::string index_of(std::string_view tag) {
  return R"({"tag":")" + std::string(tag) + R"("})";
}

class ReleaseSite : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy variable left in the environment would send requests through a proxy instead of to
    // the fake site, as the proxy test shows. Clearing it here also covers a test that ends early
    // on a failed ASSERT before its own cleanup.
    fake::clear_proxy_environment();
    config = fake::config_for(site);
    // The process id plus the test name keeps folders apart across parallel test processes and
    // across tests; remove_all clears anything left from an earlier run.
    dir = fs::temp_directory_path() /
          ("updates-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // What a release check gives, as text: "none", "release X" or "error: ...".
  std::string check() {
    try {
      // An empty result means the offered version is not taken as newer. In the table, tags up to
      // 0.2.0-preview.5 give none and preview.6 gives a release.
      const auto release = updates::latest(config);
      return release ? "release " + release->version.text() : "none";
    } catch (const tavorin::Error& e) {
      return "error: " + e.message();
    }
  }

  fake::Site site;
  upgrade::Config config;
  fs::path dir;
};

TEST_F(ReleaseSite, ReleaseCheckTable) {
  const std::string url = site.base() + "/release.json";
  // Worked size: the opening text is 23 characters and the closing `"}` is 2, so 999 x's make
  // exactly 1024 bytes. That is the index cap: one extra space below pushes it over.
  std::string padded = R"({"tag":"v0.3.0","pad":")";
  padded += std::string(1024 - padded.size() - 2, 'x') + R"("})";
  ASSERT_EQ(padded.size(), 1024u);
  struct Case {
    Answer answer;
    std::string expected;
  };
  // The rows show these rules. The tag must begin with a lower-case v. The rest must parse as a
  // version and be a plain release or a preview.N pre-release. The status must be exactly 200, and
  // a 203 fails even with a good body. The body must parse as an object with exactly one tag text.
  // The 1024-byte cap holds both for a declared length and for a chunked body of 2048 spaces,
  // where no length is known in advance.
  const Case cases[] = {
      {{.body = index_of("v0.2.0-preview.5")}, "none"},
      {{.body = index_of("v0.2.0-preview.4")}, "none"},
      {{.body = index_of("v0.1.9")}, "none"},
      {{.body = index_of("v0.2.0-preview.6")}, "release 0.2.0-preview.6"},
      {{.body = index_of("v0.2.0-preview.10")}, "release 0.2.0-preview.10"},
      {{.body = index_of("v0.2.0")}, "release 0.2.0"},
      {{.body = index_of("v0.3.0")}, "release 0.3.0"},
      {{.body = index_of("V0.3.0")}, "error: missing release tag prefix"},
      {{.body = index_of("0.3.0")}, "error: missing release tag prefix"},
      {{.body = index_of("")}, "error: missing release tag prefix"},
      {{.body = index_of(" v0.3.0")}, "error: missing release tag prefix"},
      {{.body = index_of("v0.3.0 ")},
       "error: invalid version: unexpected character ' ' at position 5"},
      {{.body = index_of("v0.3.0+build1")}, "error: unsupported release version"},
      {{.body = index_of("v0.3.0-beta.1")}, "error: unsupported release version"},
      {{.body = index_of("v0.3.0-preview.1a")}, "error: unsupported release version"},
      {{.body = index_of("v0.3")},
       "error: invalid version: unexpected end while reading patch version"},
      {{.body = index_of("v0.3.0-preview.")},
       "error: invalid version: empty identifier in pre-release"},
      {{.body = index_of("v0.2.0-preview.05")},
       "error: invalid version: leading zero in pre-release"},
      {{.status = 204}, "error: unexpected release status"},
      {{.status = 203, .body = index_of("v0.3.0")}, "error: unexpected release status"},
      {{.status = 404, .body = "not here"}, "error: GET " + url + ": http status 404"},
      {{.status = 500}, "error: GET " + url + ": http status 500"},
      {{.body = padded}, "release 0.3.0"},
      {{.body = padded + " "}, "error: GET " + url + ": body over 1024 bytes"},
      {{.body = std::string(1024, ' '), .repeat = 2, .chunked = true},
       "error: GET " + url + ": body over 1024 bytes"},
      {{.body = R"({"tag":1})"},
       "error: invalid type: integer `1`, expected a string at line 1 column 8"},
      {{.body = "[]"},
       "error: invalid type: sequence, expected struct ReleaseIndex at line 1 column 2"},
      // The typed reader takes a struct as an array of its fields elsewhere; not here.
      {{.body = R"(["v0.3.0"])"},
       "error: invalid type: sequence, expected struct ReleaseIndex at line 1 column 10"},
      {{.body = R"({"tag":"v0.3.0","tag":"v0.3.0"})"},
       "error: duplicate field `tag` at line 1 column 21"},
      {{.body = R"({"name":"v0.3.0"})"}, "error: missing field `tag` at line 1 column 17"},
      {{.body = "v0.3.0"}, "error: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Each row replaces the answer at the same path, so one site serves the whole table. The
    // failure note shows the first 60 body bytes and the status to identify the row.
    site.answer("/release.json", c.answer);
    EXPECT_EQ(check(), c.expected) << c.answer.body.substr(0, 60) << " status " << c.answer.status;
  }
}

TEST_F(ReleaseSite, RedirectFailsAndItsTargetIsNeverRequested) {
  // The redirect target is served too, so the path check below shows the Location is refused, not
  // followed and failing there.
  site.answer("/release.json",
              {.status = 302, .headers = {{"Location", site.base() + "/moved.json"}}});
  site.answer("/moved.json", {.body = index_of("v0.3.0")});
  EXPECT_EQ(check(),
            "error: GET " + site.base() + "/release.json: redirect refused (http status 302)");
  EXPECT_EQ(site.paths(), std::vector<std::string>{"/release.json"});
}

TEST_F(ReleaseSite, StalledAnswerEndsAtTheTimeOut) {
  // With hold the answer never comes, so only the configured 300 ms limit ends the request, and
  // the message reports that value.
  config.index_timeout = std::chrono::milliseconds(300);
  site.answer("/release.json", {.body = index_of("v0.3.0"), .hold = true});
  EXPECT_EQ(check(), "error: GET " + site.base() + "/release.json: timed out after 300 ms");
}

TEST_F(ReleaseSite, IndexRequestCarriesOnlyNoCache) {
  site.answer("/release.json", {.body = index_of("v0.3.0")});
  ASSERT_EQ(check(), "release 0.3.0");
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/release.json");
  // The vector is compared in order and in full, so any extra header such as User-Agent or
  // Accept-Encoding fails the test.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(site.port())},
      {"Accept", "*/*"},
      {"Cache-Control", "no-cache"},
  };
  EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(ReleaseSite, UpdaterAnswers) {
  // The test executable lies in no bundle: unsupported, and the site is never asked.
  site.answer("/release.json", {.body = index_of("v0.3.0")});
  // The port number and the temp folders do not matter here: the test binary's own path decides,
  // and install returns false.
  const auto unsupported = updates::Updater::create(dir, dir / "data", 38761, config);
  ASSERT_FALSE(unsupported.install());
  EXPECT_EQ(unsupported.check().json(), R"({"status":"unsupported"})");
  EXPECT_TRUE(site.requests().empty());

  // Update values serialize on their own: available carries its version, while a default Update is
  // current with no version field.
  const updates::Update available{.status = updates::Update::Status::available,
                                  .version = "0.2.0-preview.6"};
  EXPECT_EQ(available.json(), R"({"status":"available","version":"0.2.0-preview.6"})");
  EXPECT_EQ(available.debug(), "Available(0.2.0-preview.6)");
  EXPECT_EQ(updates::Update{}.json(), R"({"status":"current"})");
}

TEST_F(ReleaseSite, UnconfiguredBuildReachesNothing) {
  // With an empty release base the request URL is the bare path, and the error message starts with
  // that path.
  EXPECT_TRUE(upgrade::Config::built_in().release_base.empty());
  const std::string outcome = [&] {
    try {
      updates::latest(upgrade::Config{});
      return std::string("no error");
    } catch (const tavorin::Error& e) {
      return e.message();
    }
  }();
  EXPECT_TRUE(outcome.starts_with("GET /release.json: ")) << outcome;
}

TEST_F(ReleaseSite, ProxiesComeFromTheEnvironmentOrAreSwitchedOff) {
  // The site stands in for a proxy; the release site itself is unreachable.
  site.answer("/release.json", {.body = index_of("v0.3.0")});
  // With http_proxy set, the request goes to the proxy with the absolute URL as its request target
  // rather than a bare path.
  config.release_base = "http://127.0.0.2:9";
  ::setenv("http_proxy", site.base().c_str(), 1);
  EXPECT_EQ(check(), "release 0.3.0");
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].target, "http://127.0.0.2:9/release.json");

  // A body sink that discards everything, since only whether get throws matters.
  struct Ignore : upgrade::Body {
    void begin(long) override {}
    void feed(std::span<const std::uint8_t>) override {}
  } body;
  const upgrade::Client direct({.timeout = std::chrono::seconds(5), .proxies = false});
  EXPECT_THROW(direct.get("http://127.0.0.2:9/release.json", {}, body), tavorin::Error);
  EXPECT_EQ(site.requests().size(), 1u);
  fake::clear_proxy_environment();
}

TEST(ReleaseTls, TrustsTheGivenCaAndTheSystemRootsOnly) {
  fake::clear_proxy_environment();
  const fake::TestPki pki = fake::TestPki::make();
  fake::Site site(&pki);
  site.answer("/release.json", {.body = index_of("v0.3.0")});
  const fs::path ca = fs::temp_directory_path() / ("updates-ca-" + std::to_string(::getpid()));
  std::ofstream(ca) << pki.ca_pem;
  upgrade::Config config{.release_base = site.base()};

  // Without ca_file the test CA's certificate must be rejected with a TLS failure. After ca_file
  // names the written CA PEM, the same request succeeds. This shows the file adds trust rather
  // than the client accepting any certificate.
  try {
    updates::latest(config);
    ADD_FAILURE() << "a certificate from an unknown CA was accepted";
  } catch (const tavorin::Error& e) {
    EXPECT_TRUE(e.message().starts_with("GET " + site.base() + "/release.json: TLS failure: "))
        << e.message();
  }
  config.ca_file = ca;
  const auto release = updates::latest(config);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version.text(), "0.3.0");
  fs::remove(ca);
}

// --- Package download ---

std::string digest_text(std::string_view body) {
  // Hex text of the body's SHA-256, the form that follows "sha256:" in an asset digest.
  return transport::crypto::hex(transport::crypto::sha256({transport::crypto::bytes_of(body)}));
}

// Fields hold raw JSON text so a row can write wrong types, null or absence. For example, a size
// of "\"100003\"" becomes a JSON string, and an empty digest drops the key.
struct AssetSpec {
  std::string name;
  std::string size;  // JSON number as written
  std::string state = "uploaded";
  std::string digest;  // JSON value as written (a quoted text, null, or empty for absent)
};

struct MetadataSpec {
  std::string tag_name;
  std::string draft = "false";
  std::string published_at = R"("2026-12-01T10:00:00Z")";  // empty for absent
  std::vector<AssetSpec> assets{};

  // url, id and content_type are extra fields the reader must tolerate. published_at and digest
  // are left out entirely when empty, which is how absent differs from null in the metadata table.
  std::string json() const {
    std::string out = R"({"url":"x","tag_name":")" + tag_name + R"(","draft":)" + draft;
    if (!published_at.empty()) out += R"(,"published_at":)" + published_at;
    out += R"(,"assets":[)";
    for (size_t i = 0; i < assets.size(); ++i) {
      const AssetSpec& a = assets[i];
      if (i) out += ",";
      out += R"({"id":7,"name":")" + a.name + R"(","size":)" + a.size + R"(,"state":")" + a.state +
             "\"";
      if (!a.digest.empty()) out += R"(,"digest":)" + a.digest;
      out += R"(,"content_type":"application/zip"})";
    }
    return out + "]}";
  }
};

class Download : public ReleaseSite {
 protected:
  void SetUp() override {
    ReleaseSite::SetUp();
    release.version = updates::parse_version("0.3.0-preview.2");
    package = std::string(100'000, 'p') + "end";
    good = {.tag_name = "v0.3.0-preview.2",
            .assets = {{"notes.txt", "5", "uploaded", R"("sha256:00")"},
                       {name(), std::to_string(package.size()), "uploaded",
                        "\"sha256:" + digest_text(package) + "\""}}};
  }

  // The name carries only the core version 0.3.0, not the pre-release part; NamesAndPaths checks
  // that package_name agrees.
  std::string name() const { return "Tavorin-0.3.0-" + std::string(target) + ".zip"; }
  std::string metadata_path() const {
    return "/api/repos/tavorin/agent/releases/tags/v0.3.0-preview.2";
  }
  std::string package_path() const { return "/downloads/v0.3.0-preview.2/" + name(); }

  // Runs a download into a fresh file: "ok" or "error: ...".
  std::string download() {
    const fs::path file = dir / "package.zip";
    // The file is removed before create_new, so each case writes into an empty file.
    fs::remove(file);
    files::File out = files::create_new(file);
    try {
      release.download(config, out);
      return "ok";
    } catch (const tavorin::Error& e) {
      return "error: " + e.message();
    }
  }
  std::string file_contents() const {
    std::ifstream in(dir / "package.zip", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  updates::Release release;
  std::string package;
  MetadataSpec good;
};

TEST_F(Download, NamesAndPaths) {
  EXPECT_EQ(release.tag(), "v0.3.0-preview.2");
  EXPECT_EQ(release.package_name(), name());
  // A plain 0.3.0 release gives the same package name as 0.3.0-preview.2.
  EXPECT_EQ(updates::Release{.version = updates::parse_version("0.3.0")}.package_name(), name());
  EXPECT_TRUE(target == "x86_64-unknown-linux-gnu" || target == "aarch64-unknown-linux-gnu");

  site.answer(metadata_path(), {.body = good.json()});
  site.answer(package_path(), {.body = package});
  ASSERT_EQ(download(), "ok");
  EXPECT_EQ(file_contents(), package);
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, metadata_path());
  // The metadata request carries exactly User-Agent, the API Accept type and Host. The package
  // request asks for identity encoding and carries no User-Agent.
  EXPECT_EQ(requests[0].header("User-Agent"), "Tavorin");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.size(), 3u);  // and Host
  EXPECT_EQ(requests[1].path, package_path());
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(requests[1].header("User-Agent"));
}

TEST_F(Download, HeldPackageArrivesOnRelease) {
  site.answer(metadata_path(), {.body = good.json()});
  site.answer(package_path(), {.body = package, .hold = true});
  std::string result;
  std::thread downloading([&] { result = download(); });
  // Once both requests have arrived, the file exists but stays empty while the package answer is
  // held; release lets the body through.
  ASSERT_TRUE(site.wait_for_requests(2, std::chrono::seconds(10)));
  EXPECT_EQ(file_contents(), "");
  site.release();
  downloading.join();
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(file_contents(), package);
}

TEST_F(Download, MetadataTable) {
  const std::string hex = digest_text(package);
  std::string upper = hex;
  // An upper-case hex digest is accepted, while the sha256: prefix must be lower case, as the
  // upper-case prefix row shows.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string metadata_url = site.base() + metadata_path();
  const std::string package_url = site.base() + package_path();
  auto with = [&](auto change) {
    MetadataSpec m = good;
    change(m);
    return m.json();
  };
  auto asset = [](MetadataSpec& m) -> AssetSpec& { return m.assets[1]; };
  std::string huge = good.json();
  // The insert after the opening brace adds 9 fixed characters (`"pad":"` and `",`) plus 1,048,577
  // − size − 9 x's. That gives exactly 1,048,577 bytes, one over the 1 MiB metadata cap.
  huge.insert(1, R"("pad":")" + std::string(1'048'577 - huge.size() - 9, 'x') + "\",");
  ASSERT_EQ(huge.size(), 1'048'577u);
  struct Case {
    std::string what;
    Answer metadata;
    std::string expected;
    bool package_missing = false;
  };
  // The rows show these rules. tag_name must equal the requested tag, draft must be false, and
  // published_at must be present and not null. The asset is matched by exact name and must appear
  // once, be uploaded, and have a size from 1 to 268,435,456 inclusive. The digest must be a text
  // starting with lower-case sha256:, followed by 64 hex digits in either case.
  const Case cases[] = {
      {"intact", {.body = good.json()}, "ok"},
      {"upper-case digest",
       {.body = with([&](MetadataSpec& m) { asset(m).digest = "\"sha256:" + upper + "\""; })},
       "ok"},
      {"moved tag",
       {.body = with([](MetadataSpec& m) { m.tag_name = "v0.3.0"; })},
       "error: release is not published"},
      {"draft",
       {.body = with([](MetadataSpec& m) { m.draft = "true"; })},
       "error: release is not published"},
      {"no publication time",
       {.body = with([](MetadataSpec& m) { m.published_at.clear(); })},
       "error: release is not published"},
      {"null publication time",
       {.body = with([](MetadataSpec& m) { m.published_at = "null"; })},
       "error: release is not published"},
      {"no assets",
       {.body = with([](MetadataSpec& m) { m.assets.clear(); })},
       "error: release package is missing"},
      {"other name",
       {.body = with([&](MetadataSpec& m) {
          asset(m).name = "Tavorin-0.3.0-preview.2-" + std::string(target) + ".zip";
        })},
       "error: release package is missing"},
      {"attached twice",
       {.body = with([&](MetadataSpec& m) { m.assets.push_back(m.assets[1]); })},
       "error: invalid release package"},
      {"state new",
       {.body = with([&](MetadataSpec& m) { asset(m).state = "new"; })},
       "error: invalid release package"},
      {"size 0",
       {.body = with([&](MetadataSpec& m) { asset(m).size = "0"; })},
       "error: invalid release package"},
      {"size over 256 MiB",
       {.body = with([&](MetadataSpec& m) { asset(m).size = "268435457"; })},
       "error: invalid release package"},
      {"size of 256 MiB: goes on to the package",
       {.body = with([&](MetadataSpec& m) { asset(m).size = "268435456"; })},
       "error: GET " + package_url + ": http status 404",
       true},
      {"digest absent",
       {.body = with([&](MetadataSpec& m) { asset(m).digest.clear(); })},
       "error: release package digest is missing"},
      {"digest null",
       {.body = with([&](MetadataSpec& m) { asset(m).digest = "null"; })},
       "error: release package digest is missing"},
      {"upper-case prefix",
       {.body = with([&](MetadataSpec& m) { asset(m).digest = "\"SHA256:" + hex + "\""; })},
       "error: release package digest is missing"},
      {"short text",
       {.body = with([&](MetadataSpec& m) { asset(m).digest = R"("sha256")"; })},
       "error: release package digest is missing"},
      {"prefix alone",
       {.body = with([&](MetadataSpec& m) { asset(m).digest = R"("sha256:")"; })},
       "error: invalid package digest"},
      {"62 digits",
       {.body = with(
            [&](MetadataSpec& m) { asset(m).digest = "\"sha256:" + hex.substr(0, 62) + "\""; })},
       "error: invalid package digest"},
      {"63 digits",
       {.body = with(
            [&](MetadataSpec& m) { asset(m).digest = "\"sha256:" + hex.substr(0, 63) + "\""; })},
       "error: odd number of hex digits"},
      {"non-hex digit",
       {.body = with(
            [&](MetadataSpec& m) { asset(m).digest = "\"sha256:" + hex.substr(0, 63) + "g\""; })},
       "error: invalid hex character at position 63"},
      {"size as text",
       {.body = with([&](MetadataSpec& m) { asset(m).size = "\"100003\""; })},
       "error: invalid type: string \"100003\", expected u64 at line 1 column 288"},
      {"metadata over 1 MiB",
       {.body = huge},
       "error: GET " + metadata_url + ": body over 1048576 bytes"},
      {"status 204", {.status = 204}, "error: unexpected release status"},
      {"status 404", {.status = 404}, "error: GET " + metadata_url + ": http status 404"},
  };
  for (const Case& c : cases) {
    site.answer(metadata_path(), c.metadata);
    // The package answer is reset for every row. package_missing turns it into 404, so a row whose
    // metadata passes shows that by failing at the package request.
    site.answer(package_path(), {.status = c.package_missing ? 404 : 200, .body = package});
    EXPECT_EQ(download(), c.expected) << c.what;
  }
}

TEST_F(Download, PackageTable) {
  const std::string url = site.base() + package_path();
  std::string other = package;
  // Same length with one byte changed at index 5000, so only the checksum can catch it.
  other[5000] = 'q';
  struct Case {
    std::string what;
    Answer answer;
    std::string expected;
  };
  // The rows show that a body longer than the published 100,003 bytes fails on size, including a
  // chunked body of three copies with no length known in advance. A shorter body, or one with
  // changed bytes, fails on checksum. A Content-Encoding label leaves the bytes as delivered, and
  // only status 200 is accepted.
  const Case cases[] = {
      {"exact", {.body = package}, "ok"},
      {"exact, chunked", {.body = package, .chunked = true}, "ok"},
      {"gzip label kept as delivered",
       {.headers = {{"Content-Encoding", "gzip"}}, .body = package},
       "ok"},
      {"one byte more", {.body = package + "x"}, "error: unexpected package size"},
      {"far more, chunked",
       {.body = package, .repeat = 3, .chunked = true},
       "error: unexpected package size"},
      {"one byte less", {.body = package.substr(1)}, "error: package checksum mismatch"},
      {"other bytes", {.body = other}, "error: package checksum mismatch"},
      {"empty", {.body = ""}, "error: package checksum mismatch"},
      {"status 204", {.status = 204}, "error: unexpected package status"},
      {"status 206", {.status = 206, .body = package}, "error: unexpected package status"},
      {"redirect",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = package},
       "error: GET " + url + ": redirect refused (http status 302)"},
      {"status 404", {.status = 404, .body = "none"}, "error: GET " + url + ": http status 404"},
  };
  site.answer(metadata_path(), {.body = good.json()});
  for (const Case& c : cases) {
    site.answer(package_path(), c.answer);
    EXPECT_EQ(download(), c.expected) << c.what;
    const std::string kept = file_contents();
    // Never a byte beyond the published size, and never a byte that differs.
    EXPECT_LE(kept.size(), package.size()) << c.what;
    if (c.expected == "ok") {
      EXPECT_EQ(kept, package) << c.what;
    }
    if (c.answer.status != 200) {
      EXPECT_EQ(kept, "") << c.what;
    }
  }
  // The redirect's Location path must never have been requested.
  for (const std::string& path : site.paths()) EXPECT_NE(path, "/elsewhere");
}

}  // namespace
