/*
 * Tests that updates::PackageSink and updates::copy_verified write a package only while it stays
 * within its declared size, check its SHA-256 only at finish, and report a write failure as an I/O
 * error. Each test works on one temporary file named after the process, removed before and after
 * the test.
 */
#include "agent/updates/package_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "protocol/error.hpp"

namespace fs = std::filesystem;
namespace crypto = transport::crypto;

namespace {

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps runs that happen at the same time apart.
    path = fs::temp_directory_path() / ("package-sink-" + std::to_string(::getpid()));
    fs::remove(path);
  }
  void TearDown() override { fs::remove(path); }

  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path path;
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return crypto::bytes_of(s);
}

// Returns "ok", or the tavorin::Error message; any other exception propagates.
std::string outcome(const std::function<void()>& step) {
  try {
    step();
    return "ok";
  } catch (const tavorin::Error& e) {
    return e.message();
  }
}

// Pieces are fed in order; the first failure ends the row.
TEST_F(Sink, CountsBeforeWritingAndChecksAtTheEnd) {
  const std::string body = "0123456789";
  const crypto::Digest digest = crypto::sha256({bytes(body)});
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
    std::string kept;
  };
  // A short package is reported at finish as a checksum mismatch rather than a size error, as rows
  // such as "012345678" (9 of 10 bytes) and the empty row show.
  const Case cases[] = {
      {{"0123456789"}, "ok", "0123456789"},
      {{"0123", "", "456789"}, "ok", "0123456789"},
      // The piece that would pass the size is refused whole, even its first bytes.
      {{"012345", "6789x"}, "unexpected package size", "012345"},
      {{"0123456789", "x"}, "unexpected package size", "0123456789"},
      {{"0123456789x"}, "unexpected package size", ""},
      {{"012345678"}, "package checksum mismatch", "012345678"},
      {{"0123456788"}, "package checksum mismatch", "0123456788"},
      {{}, "package checksum mismatch", ""},
  };
  // Each row starts from no file and a fresh sink.
  for (const Case& c : cases) {
    fs::remove(path);
    const files::File file = files::create_new(path);
    updates::PackageSink sink(file, body.size(), digest);
    const std::string got = outcome([&] {
      for (const std::string& piece : c.pieces) sink.feed(bytes(piece));
      sink.finish();
    });
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(contents(), c.kept) << ::testing::PrintToString(c.pieces);
  }
}

TEST_F(Sink, CopyPullsFromAReader) {
  std::string body(200'000, 'a');
  body[123'456] = 'b';
  const crypto::Digest digest = crypto::sha256({bytes(body)});
  // Each call copies at most out.size() bytes from what is left and returns the count, so a reader
  // that is used up returns 0.
  auto reader = [](std::string_view source) {
    return [source](std::span<std::uint8_t> out) mutable {
      const size_t n = std::min(out.size(), source.size());
      std::copy_n(source.begin(), n, out.begin());
      source.remove_prefix(n);
      return n;
    };
  };
  {
    const files::File file = files::create_new(path);
    updates::copy_verified(reader(body), file, body.size(), digest);
  }
  EXPECT_EQ(contents(), body);

  fs::remove(path);
  const files::File longer = files::create_new(path);
  EXPECT_EQ(
      outcome([&] { updates::copy_verified(reader(body + "!"), longer, body.size(), digest); }),
      "unexpected package size");
  // With 65,536-byte pieces, three make 196,608 bytes. The fourth piece holds the last 3,393
  // bytes, which would bring the total to 200,001, past the size, so it is refused whole.
  EXPECT_EQ(contents().size(), 3u * 65536u);  // whole pieces up to the size, none past it
}

TEST_F(Sink, WriteErrorIsTheIoError) {
  std::ofstream(path) << "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The file wraps a descriptor opened read-only, so the first write fails with EBADF.
  const files::File read_only(fd, path);
  updates::PackageSink sink(read_only, 3, crypto::sha256({bytes("abc")}));
  EXPECT_EQ(outcome([&] { sink.feed(bytes("abc")); }), tavorin::Error::io(EBADF).message());
}

}  // namespace
