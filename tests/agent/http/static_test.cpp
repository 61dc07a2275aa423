// The web folder as files: content types, directory index, and no way out.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "agent/http/guard.hpp"
#include "agent/http/static_files.hpp"
#include "support.hpp"

namespace http::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh server whose web folder holds one file per content type, a nested folder
// with its own index, and three symlinks: one to a file inside the folder, one to a file beside
// it, and one to the folder's parent.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.write_web("index.html", "<h1>home</h1>");
    server.write_web("app.js", "console.log(1)");
    server.write_web("style.css", "body{}");
    server.write_web("logo.svg", "<svg/>");
    server.write_web("font.woff2", "wOF2");
    server.write_web("data", "raw");
    server.write_web("UPPER.PNG", "png");
    server.write_web("sub/index.html", "<h1>sub</h1>");
    server.write_web("sub/page.html", "<p>page</p>");
    // The file is written to the root, beside "web", so it lies outside the served folder and any
    // reply showing "outside" means a path escaped.
    server.root().write("secret.txt", "outside");
    // Symlink targets are relative to the link's own folder, so "../secret.txt" reaches
    // root/secret.txt and ".." reaches the root itself.
    fs::create_symlink("app.js", server.web_dir() / "inside-link");
    fs::create_symlink("../secret.txt", server.web_dir() / "out-link");
    fs::create_directory_symlink("..", server.web_dir() / "out-dir");
  }

  TestServer server;
};

TEST_F(StaticTest, ServesFilesWithContentTypesAndDirectoryIndexes) {
  struct Case {
    std::string target;
    std::string type;
    std::string body;
  };
  // The cases expect "/" and "/sub" (with or without a trailing slash) to give their index, a
  // query to be ignored, "%70" to decode to "p", doubled slashes to collapse, an upper-case
  // extension to still map to image/png and a file without an extension to fall back to
  // octet-stream.
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/logo.svg", "image/svg+xml", "<svg/>"},
      {"/font.woff2", "font/woff2", "wOF2"},
      {"/data", "application/octet-stream", "raw"},
      {"/UPPER.PNG", "image/png", "png"},
      {"/sub/", "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/sub", "text/html; charset=utf-8", "<h1>sub</h1>"},
      {"/sub/page.html?v=2", "text/html; charset=utf-8", "<p>page</p>"},
      {"/sub/%70age.html", "text/html; charset=utf-8", "<p>page</p>"},
      {"//sub//page.html", "text/html; charset=utf-8", "<p>page</p>"},
      {"/inside-link", "text/javascript; charset=utf-8", "console.log(1)"},
  };
  for (const Case& c : cases) {
    // Tags any failure inside the loop with the target, so one shared loop still tells which case
    // broke.
    SCOPED_TRACE(c.target);
    const Reply reply = server.exchange(server.raw("GET", c.target));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), c.type);
    EXPECT_EQ(reply.body, c.body);
    expect_security_headers(reply);
  }
}

// Every target must get the same 404 and body, so a probe cannot tell a refused path from an
// absent one. The refused paths include plain and percent-encoded "..", encoded slashes and
// backslashes, a NUL byte, links leading out, a slash after a file, and a bad or high-byte escape.
TEST_F(StaticTest, NothingOutsideTheFolderOrMalformedIsServed) {
  const std::vector<std::string> targets = {
      "/missing.js",
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/sub/../../secret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",
      "/sub%2F..%2F..%2Fsecret.txt",
      "/..%5csecret.txt",
      "/index.html%00.js",
      "/out-link",
      "/out-dir/secret.txt",
      "/app.js/",
      "/%zz",
      "/sub/missing/",
      "/%ff",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const Reply reply = server.exchange(server.raw("GET", target));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, kRequestRejectedBody);
    expect_security_headers(reply);
  }
}

TEST_F(StaticTest, LargeFilesStreamAndHeadSendsOnlyTheLength) {
  std::string big(700 * 1024, '\0');
  // The bytes vary with the index so a dropped or repeated chunk shows in the comparison; for
  // example i = 9 gives 279 % 251 = 28.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  server.write_web("big.bin", big);

  const Reply full = server.exchange(server.raw("GET", "/big.bin"));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.header("content-length"), std::to_string(big.size()));
  // EXPECT_TRUE keeps a failure from printing both 700 KiB strings.
  EXPECT_TRUE(full.body == big);
  expect_security_headers(full);

  for (const std::string target : {"/big.bin", "/app.js"}) {
    // Passing true makes the client's parser skip the body that Content-Length announces, since a
    // HEAD answer never carries one.
    const Reply head = server.exchange(server.raw("HEAD", target), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"),
              std::to_string(fs::file_size(server.web_dir() / target.substr(1))));
    EXPECT_EQ(head.body, "");
  }
}

// Calls the handler directly, without a server. It lowers the descriptor limit and fills every
// free slot, so opening index.html fails for want of descriptors. It then expects 503 for the file
// that exists and still 404 for one that does not.
TEST(StaticFiles, AFileThatCannotBeOpenedForWantOfDescriptorsIsNotCalledMissing) {
  TempDir web;
  web.write("index.html", "<h1>home</h1>");
  const Handler files = static_files(web.path());
  // Everything the answer needs besides the file is set up before the descriptors go.
  asio::io_context io;
  auto status_of = [&](const std::string& target) {
    Request request;
    request.method = "GET";
    request.target = target;
    std::optional<int> status;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { status = (co_await files(request)).status; },
        asio::detached);
    // restart() is needed because run() returned after the previous call ran out of work, and a
    // stopped io_context runs nothing more.
    io.restart();
    io.run();
    return status.value_or(0);
  };
  ASSERT_EQ(status_of("/index.html"), 200);

  const auto open_now = static_cast<rlim_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // std::min keeps the soft limit from rising above what it was.
  lowered.rlim_cur = std::min(saved.rlim_cur, open_now + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> held;
  // Duplicates /dev/null until fcntl fails, so no descriptor slot is left for the handler.
  for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) held.push_back(fd);
  const int starved = status_of("/index.html");
  const int missing = status_of("/no-such-file");
  // The descriptors and the limit are given back before the checks, so a failing EXPECT and later
  // tests do not run starved.
  for (const int fd : held) ::close(fd);
  ::close(null);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(starved, 503);
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(status_of("/index.html"), 200);
}

}  // namespace
}  // namespace http::test
