/*
 * Tests updates::Updater::prepare against a scripted release site and the fake helper program.
 * Each test gets its own root under the temporary directory, with an installed bundle, a data
 * folder and the helper's record file; FAKE_HELPER_MODE decides whether the helper gets ready. A
 * test offers a signed, zipped bundle, runs a preparation, and checks the error text, the staging
 * folder next to the install, the job file, and what the helper reported about its start. TearDown
 * stops the recorded helpers and removes the root.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "agent/updates/updater.hpp"
#include "bundle_signer.hpp"
#include "fake_site.hpp"
#include "protocol/error.hpp"
#include "release_offer.hpp"
#include "support/own_process.hpp"

namespace fs = std::filesystem;

namespace {

// The version being prepared; offers carry it as a tag with a leading "v".
constexpr std::string_view next_version = "0.2.0-preview.6";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the fake helper wrote, key to values in order.
std::multimap<std::string, std::string> read_record(const fs::path& path) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> values(const std::multimap<std::string, std::string>& record,
                                const std::string& key) {
  std::vector<std::string> out;
  auto [from, to] = record.equal_range(key);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

enum class Layout { good, no_bundle_folder, no_index, too_deep };

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::clear_proxy_environment();
    // The process id and test name keep each test's folder apart.
    root = fs::temp_directory_path() /
           ("prepare-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    apps = root / "apps";
    install = apps / "Tavorin.app";
    fs::create_directories(install / "Contents");
    std::ofstream(install / "Contents" / "Info.plist") << "old";
    data = root / "data";
    fs::create_directories(data);
    record = root / "record";
    ::setenv("FAKE_HELPER_RECORD", record.c_str(), 1);
    ::setenv("FAKE_HELPER_MODE", "ready", 1);

    // A fresh signing key: the updater is given its public half, and package() signs bundles with
    // it.
    seed = signer::generate();
    config = fake::config_for(site);
    config.public_key = signer::public_hex(seed);
    // The path of the fake helper program, defined by the build.
    config.helper_source = FAKE_HELPER;
    config.ready_wait = std::chrono::seconds(5);
  }

  void TearDown() override {
    // Fake helpers that got ready are still running: they are our children.
    for (const std::string& pid : values(read_record(record), "pid"))
      test_support::kill_if_under(std::stoi(pid), root);
    fs::remove_all(root);
  }

  // A signed bundle, zipped at the place the package layout names.
  std::string package(Layout layout) {
    // Builds a bundle with an Info.plist, an executable script, a web folder with index.html
    // (unless no_index) and a MacOS/web link to it. too_deep adds 40 nested folders under
    // Resources. It is signed, then zipped at "elsewhere/Tavorin.app" for no_bundle_folder, or at
    // the default place otherwise.
    const fs::path source = root / "source" / "Tavorin.app";
    fs::remove_all(root / "source");
    fs::create_directories(source / "Contents" / "MacOS");
    fs::create_directories(source / "Contents" / "Resources" / "web");
    std::ofstream(source / "Contents" / "Info.plist") << "new";
    std::ofstream(source / "Contents" / "MacOS" / "tavorin-agent") << "#!/bin/sh\n";
    fs::permissions(source / "Contents" / "MacOS" / "tavorin-agent", fs::perms(0755));
    if (layout != Layout::no_index)
      std::ofstream(source / "Contents" / "Resources" / "web" / "index.html") << "<html>";
    fs::create_directory_symlink("../Resources/web", source / "Contents" / "MacOS" / "web");
    if (layout == Layout::too_deep) {
      fs::path deep = source / "Contents" / "Resources";
      for (int i = 0; i < 40; ++i) deep /= "d";
      fs::create_directories(deep);
    }
    // Signed after every file exists, so the deep folders are covered by the signature.
    signer::sign(source, seed);

    return fake::zip_bundle(source, layout == Layout::no_bundle_folder
                                        ? std::string("elsewhere/Tavorin.app")
                                        : std::string());
  }

  // The site offers `tag` with `zip` as its package.
  void offer(std::string_view tag, const std::string& zip, bool hold = false) {
    fake::offer(site, tag, zip, hold);
  }

  // An unsupported updater gets no install path. The listed arguments are passed on to the helper,
  // as HandsOffToAReadyHelper checks.
  updates::Updater updater(bool supported = true) const {
    return updates::Updater::for_install(supported ? std::optional(install) : std::nullopt, config,
                                         {"--http-port", "38999", "--data-dir", data.string()});
  }

  // Returns "ok", or "error: " followed by the tavorin::Error message.
  static std::string run(const updates::Updater& u, std::string_view version,
                         const fs::path& data_dir) {
    try {
      u.prepare(version, data_dir, "http://127.0.0.1:38999");
      return "ok";
    } catch (const tavorin::Error& e) {
      return "error: " + e.message();
    }
  }

  // Staging folders are the entries in the install's parent folder whose names start with
  // ".tavorin-upgrade-".
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename().string().starts_with(".tavorin-upgrade-")) out.push_back(e.path());
    return out;
  }

  fs::path root, apps, install, data, record;
  fake::Site site;
  signer::Seed seed{};
  upgrade::Config config;
};

TEST_F(Prepare, HandsOffToAReadyHelper) {
  offer("v0.2.0-preview.6", package(Layout::good));
  // A stale failure marker, expected to be removed by a successful preparation.
  std::ofstream(data / "update-failed") << "0.2.0-preview.4";
  // The helper must start with default signals whatever the agent set.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // Only this thread's mask changes; it is restored after the run.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  const updates::Updater u = updater();
  const std::string outcome = run(u, next_version, data);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(outcome, "ok");

  // After a hand-off cancel() reports a cancelled state; after a failure it does not.
  EXPECT_TRUE(u.cancel().is_cancelled());
  EXPECT_FALSE(fs::exists(data / "update-failed"));
  const std::vector<fs::path> stages = staging_folders();
  ASSERT_EQ(stages.size(), 1u);
  const fs::path stage = stages[0];
  // The name is the prefix followed by six more characters.
  EXPECT_EQ(stage.filename().string().size(), std::string(".tavorin-upgrade-").size() + 6);
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(stage)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"helper", "job.json", "next", "ready"}));
  EXPECT_EQ(read_file(stage / "next" / "Contents" / "Resources" / "web" / "index.html"), "<html>");
  EXPECT_EQ(read_file(stage / "helper"), read_file(FAKE_HELPER));
  EXPECT_EQ(fs::status(stage / "helper").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The job is checked byte for byte, key order included. "previous" is the running version,
  // 0.2.0-preview.5.
  EXPECT_EQ(
      read_file(stage / "job.json"),
      R"({"install":")" + install.string() + R"(","root":")" + data.string() + R"(","cwd":")" +
          fs::current_path().string() +
          R"(","origin":"http://127.0.0.1:38999","version":"0.2.0-preview.6","previous":"0.2.0-preview.5"})");

  const auto r = read_record(record);
  // argv[0] is the helper copy in the staging folder, followed by the flag, the staging folder,
  // and the arguments given to for_install.
  EXPECT_EQ(values(r, "arg"),
            (std::vector<std::string>{(stage / "helper").string(), "--apply-prepared-update",
                                      stage.string(), "--http-port", "38999", "--data-dir",
                                      data.string()}));
  EXPECT_EQ(values(r, "cwd"), std::vector<std::string>{stage.string()});
  // Only the three standard descriptors reach the helper.
  EXPECT_EQ(values(r, "fds"), std::vector<std::string>{"0,1,2"});
  // The helper's standard error goes to update.log under the data folder.
  EXPECT_EQ(values(r, "fd2"), std::vector<std::string>{(data / "logs" / "update.log").string()});
  // Both masks are all zero although SIGPIPE was ignored and SIGUSR1 blocked at the call.
  EXPECT_EQ(values(r, "sigblk"), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(values(r, "sigign"), std::vector<std::string>{"0000000000000000"});
  // A process group id equal to the pid means the helper leads its own group.
  EXPECT_EQ(values(r, "pgrp"), values(r, "pid"));

  // Once handed off, nothing more is prepared, though the lock is free.
  EXPECT_EQ(run(u, next_version, data), "error: update already handed off");
}

// Each case starts from the defaults in Case and changes only the fields it names.
TEST_F(Prepare, FailuresLeaveNoStagingFolder) {
  struct Case {
    const char* name = "";
    bool supported = true;
    std::string tag = "v0.2.0-preview.6";
    Layout layout = Layout::good;
    const char* helper_mode = "ready";
    std::chrono::milliseconds ready_wait = std::chrono::seconds(5);
    std::string expected{};
    bool downloads = true;
    bool helper_started = false;
  };
  const Case cases[] = {
      {.name = "unsupported",
       .supported = false,
       .expected = "installation does not support updates",
       .downloads = false},
      {.name = "running version is the newest",
       .tag = "v0.2.0-preview.5",
       .expected = "no update available",
       .downloads = false},
      {.name = "a newer release appeared",
       .tag = "v0.2.0-preview.7",
       .expected = "the available update has changed",
       .downloads = false},
      {.name = "no bundle folder",
       .layout = Layout::no_bundle_folder,
       .expected = "Mac update signature is invalid"},
      {.name = "no index.html",
       .layout = Layout::no_index,
       .expected = "release layout is invalid"},
      // Signed, but deeper than a package may go.
      {.name = "folders nested too deep",
       .layout = Layout::too_deep,
       .expected = "could not extract update"},
      {.name = "helper exits at once",
       .helper_mode = "exit",
       .expected = "Tavorin process stopped before it was ready",
       .helper_started = true},
      {.name = "helper never ready",
       .helper_mode = "never",
       .ready_wait = std::chrono::milliseconds(300),
       .expected = "Tavorin process did not become ready",
       .helper_started = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is removed per case, so the pid count below covers only this case.
    fs::remove(record);
    // Only requests made after this point belong to the case.
    const size_t before = site.requests().size();
    offer(c.tag, package(c.layout));
    ::setenv("FAKE_HELPER_MODE", c.helper_mode, 1);
    config.ready_wait = c.ready_wait;
    const updates::Updater u = updater(c.supported);
    EXPECT_EQ(run(u, next_version, data), "error: " + c.expected);
    EXPECT_FALSE(u.cancel().is_cancelled());
    EXPECT_TRUE(staging_folders().empty());
    std::vector<std::string> paths;
    for (size_t i = before; i < site.requests().size(); ++i)
      paths.push_back(site.requests()[i].path);
    // An unsupported install makes no request. When the offered tag does not match, only
    // "/release.json" is fetched and nothing is downloaded.
    if (!c.supported) {
      EXPECT_TRUE(paths.empty());
    } else if (!c.downloads) {
      EXPECT_EQ(paths, std::vector<std::string>{"/release.json"});
    }
    const std::vector<std::string> pids = values(read_record(record), "pid");
    EXPECT_EQ(pids.size(), c.helper_started ? 1u : 0u);
    // A helper that failed was stopped and reaped: its PID is gone.
    for (const std::string& pid : pids) EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  }
}

// The agent's stop ends a download the release site stalls within about a
// second, not at the package's time-out, and the staging folder goes with it;
// a check or preparation that starts after the stop ends at its first request.
TEST_F(Prepare, StopEndsAStalledDownloadAndRemovesItsStaging) {
  // The package answer is held and the package time-out is 60 s, so only the stop can end the
  // download within the 3 s checked below.
  offer("v0.2.0-preview.6", package(Layout::good), /*hold=*/true);
  config.package_timeout = std::chrono::seconds(60);
  const updates::Updater u = updater();
  auto first = std::async(std::launch::async, [&] { return run(u, next_version, data); });
  // Three requests must have reached the site, and the staging folder must exist, before the stop.
  ASSERT_TRUE(site.wait_for_requests(3, std::chrono::seconds(10)));
  ASSERT_EQ(staging_folders().size(), 1u);
  const auto stopped_at = std::chrono::steady_clock::now();
  u.stop();
  const std::string outcome = first.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
  const std::string package_url = site.base() + "/downloads/v0.2.0-preview.6/Tavorin-0.2.0-" +
                                  std::string(upgrade::target) + ".zip";
  // The error names the stalled package address and ends in "stopped".
  EXPECT_EQ(outcome, "error: GET " + package_url + ": stopped");
  EXPECT_TRUE(staging_folders().empty());

  // After the stop, a new preparation fails at its first request, and a check throws as well.
  EXPECT_EQ(run(u, next_version, data), "error: GET " + site.base() + "/release.json: stopped");
  EXPECT_THROW(u.check(), tavorin::Error);
  // Lets the held answer go so its serving thread can finish.
  site.release();
}

TEST_F(Prepare, SecondPreparationFailsAtOnceWhileTheFirstDownloads) {
  offer("v0.2.0-preview.6", package(Layout::good), /*hold=*/true);
  const updates::Updater u = updater();
  auto first = std::async(std::launch::async, [&] { return run(u, next_version, data); });
  ASSERT_TRUE(site.wait_for_requests(3, std::chrono::seconds(10)));
  // A second preparation fails at once while the first is held mid-download.
  EXPECT_EQ(run(u, next_version, data), "error: update already in progress");
  site.release();
  // Once released, the first preparation completes and leaves exactly one staging folder.
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(staging_folders().size(), 1u);
}

}  // namespace
