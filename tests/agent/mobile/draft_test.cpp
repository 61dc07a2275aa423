// Drafts of phone uploads and the move that gives a file from the phone its
// saved name.
#include "agent/mobile/draft.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/files/fault.hpp"
#include "main/temp_dir.hpp"
#include "protocol/error.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the file back as raw bytes through the stream buffer, so CR, LF and NUL bytes come back
// unchanged.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary in binary mode that truncates any existing file, and it is closed and
// flushed at the end of the statement.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the process umask for one scope and puts the previous mask back on destruction, so each
// loop pass below runs under its own mask and later tests see the original.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Three masks are tried: none, group and other write, and every group and other bit. The draft
// must be 0600 under each of them. The mask is part of the base name, so each pass makes a new
// draft in the same folder instead of colliding with the last one.
TEST(MobileDraft, IsNewOwnerOnlyReadWriteAndCloseOnExecWhateverTheUmask) {
  TempDir dir("tavorin-draft");
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    UmaskScope scope(mask);
    const std::string base = ".tavorin-mobile-x-" + std::to_string(mask);
    mobile::Draft draft = mobile::create_draft(dir.path(), base);
    EXPECT_EQ(draft.path.path(), dir.path() / (base + ".part"));
    struct stat st {};
    ASSERT_EQ(::fstat(draft.file.fd(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits from
    // st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(::fcntl(draft.file.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(::fcntl(draft.file.fd(), F_GETFD) & FD_CLOEXEC);

    // The name exists: no second draft, no retry, and the first stays.
    try {
      // The same base a second time must throw EEXIST instead of picking another name.
      mobile::create_draft(dir.path(), base);
      ADD_FAILURE() << "a second draft of one name was created";
    } catch (const tavorin::Error& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_TRUE(fs::exists(draft.path.path()));
  }
}

TEST(MobileDraft, TemporaryPathDeletesOnEveryWayOutUntilReleased) {
  TempDir dir("tavorin-draft");
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  for (const auto& p : {a, b, c}) put(p, "x");
  {
    // `dropped` deletes a when the block ends. `kept` was released, so b survives. `first` handed
    // its duty to `moved`, so c is deleted once, by `moved`, and `first` tests false.
    mobile::TemporaryPath dropped(a);
    mobile::TemporaryPath kept(b);
    EXPECT_EQ(kept.release(), b);
    EXPECT_FALSE(kept);
    mobile::TemporaryPath first(c);
    mobile::TemporaryPath moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_TRUE(fs::exists(c)) << "a move hands the duty over, it deletes nothing";
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  // Already gone: dropping it is no failure.
  { mobile::TemporaryPath gone(a); }
}

// One way a no-replace move can go: whether the no-replace rename is refused, which the case names
// tie to the link and unlink path, and whether the target already holds a file.
struct MoveCase {
  const char* name;
  bool without_flag;  // the file system refuses the no-replace rename
  bool target_exists;
};

TEST(MobileDraft, MoveNeverReplaces) {
  const MoveCase cases[] = {
      {"rename", false, false},
      {"rename onto a file", false, true},
      {"link and unlink", true, false},
      {"link onto a file", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::fault::Scope faults;
    TempDir dir("tavorin-move");
    const fs::path from = dir.path() / ".draft.part", to = dir.path() / "id-report.pdf";
    put(from, "new bytes");
    if (c.target_exists) put(to, "old bytes");
    // Arms an EINVAL for a rename, with an empty path field, before rename_new runs.
    if (c.without_flag) files::fault::arm({files::fault::Op::rename, "", 1, EINVAL});
    bool moved = false;
    try {
      files::rename_new(from, to);
      moved = true;
    } catch (const tavorin::Error& e) {
      EXPECT_EQ(e.code().value(), EEXIST);
    }
    // Only a free target gets the new bytes. An occupied one keeps "old bytes", and the call
    // throws EEXIST on both paths.
    EXPECT_EQ(moved, !c.target_exists);
    EXPECT_EQ(content(to), c.target_exists ? "old bytes" : "new bytes");
    EXPECT_EQ(fs::exists(from), c.target_exists) << "a failed move leaves the draft to its owner";
  }
}

}  // namespace
