// The running digest of a partial file's durable prefix: fed in steps it ends
// in the whole file's hash; a file it cannot trust gives it up, so the check
// falls back to hashing the whole file.
#include "agent/files/prefix_digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/files/fault.hpp"
#include "support.hpp"

namespace files::test {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class PrefixDigestTest : public FilesTest {
 protected:
  fs::path partial() const { return spool() / "x.part"; }
};

TEST_F(PrefixDigestTest, StepsEndInTheWholeFilesHash) {
  const std::string content = pattern(2 * kMiB + 1234);
  struct Case {
    std::string name;
    std::vector<std::uint64_t> steps;  // the durable offsets fed before the finish
  };
  for (const Case& c :
       {Case{"no step: the finish reads it all", {}}, Case{"chunk by chunk", {kMiB, 2 * kMiB}},
        Case{"rebuilt at once, then repeated and stale steps", {2 * kMiB, kMiB, 2 * kMiB}},
        Case{"the whole file, nothing left", {2 * kMiB + 1234}}}) {
    SCOPED_TRACE(c.name);
    write_file(partial(), content);
    PrefixDigest digest(partial());
    for (std::uint64_t end : c.steps) digest.advance(end);
    const std::uint64_t furthest =
        c.steps.empty() ? 0 : *std::max_element(c.steps.begin(), c.steps.end());
    EXPECT_EQ(digest.hashed(), furthest);
    EXPECT_EQ(digest.finish(), sha256_of(content));
    EXPECT_EQ(digest.finish(), std::nullopt) << "finished once";
  }
}

TEST_F(PrefixDigestTest, GivesUpOnAFileItCannotTrust) {
  const std::string content = pattern(kMiB + 10);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> between;  // after the first step
    std::uint64_t second_step;
  };
  const std::vector<Case> cases = {
      {"created anew under the same name",
       [](const fs::path& p) {
         fs::path keep = p;
         keep += ".keep";
         fs::rename(p, keep);  // the old inode stays in use, so its number is not reused
         write_file(p, read_file(keep));
       },
       kMiB},
      {"shorter than the durable offset", [](const fs::path& p) { fs::resize_file(p, 100); }, kMiB},
      {"gone", [](const fs::path& p) { fs::remove(p); }, kMiB},
      {"a read fails",
       [](const fs::path&) {
         fault::arm({fault::Op::read, "x.part", 1, EIO});
       },
       kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::reset();
    write_file(partial(), content);
    PrefixDigest digest(partial());
    digest.advance(1000);
    c.between(partial());
    digest.advance(c.second_step);
    EXPECT_EQ(digest.finish(), std::nullopt);
    std::error_code ec;
    fs::remove(fs::path(partial()) += ".keep", ec);
  }
}

// An error reading the rest at the finish is the check's error, as when the
// check hashes the whole file.
TEST_F(PrefixDigestTest, FinishThrowsTheReadError) {
  write_file(partial(), pattern(kMiB + 10));
  PrefixDigest digest(partial());
  digest.advance(kMiB);
  fault::arm({fault::Op::read, "x.part", 1, EIO});
  EXPECT_THROW(digest.finish(), tavorin::Error);
}

}  // namespace
}  // namespace files::test
