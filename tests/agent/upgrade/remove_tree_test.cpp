/*
 * Tests remove_tree and the leftover sweep against hard trees: deep nesting, folders wider than
 * one batch of names, links out of the tree or back up, an immutable file, and a process where
 * renameat2 refuses flags. The RemoveTree fixture makes a private mkdtemp folder holding a stage
 * folder and an outside/keep file that the tests check survives. nest builds deep levels through
 * descriptors, and DescriptorLimit caps open descriptors for one scope. refuse_rename_flags
 * installs a seccomp filter, which is only done inside a forked child so the test process keeps
 * normal renames.
 */
#include "agent/upgrade/remove_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <set>

#include "agent/upgrade/leftovers.hpp"
#include "protocol/error.hpp"

namespace fs = std::filesystem;

namespace {

// Lowers the soft descriptor limit for one test.
class DescriptorLimit {
 public:
  // Saves the current limits so the destructor can restore them; only the soft limit changes, so
  // restoring it needs no privilege.
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  // Copying is deleted so only one destructor restores the saved limit.
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

class RemoveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a mutable string and root
    // is read from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "remove-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    stage = root / ".tavorin-upgrade-abc123";
    fs::create_directories(stage);
    fs::create_directories(root / "outside");
    std::ofstream(root / "outside" / "keep") << "keep";
  }
  void TearDown() override {
    try {
      // Cleanup goes through remove_tree, which copes with the deep trees nest builds; remove_all
      // runs only if it throws.
      upgrade::remove_tree(root);
    } catch (const std::exception&) {
      fs::remove_all(root);
    }
  }

  // `levels` folders "d" nested below `top`, with a file, a link out of the
  // test folder and a link to the level above in each; made through
  // descriptors, since the path soon exceeds PATH_MAX.
  void nest(const fs::path& top, int levels) const {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; ++i) {
      const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::symlinkat((root / "outside").c_str(), fd, "out"), 0);
      // The up link points to the parent level, making a cycle that a walk following links would
      // never leave.
      ASSERT_EQ(::symlinkat("..", fd, "up"), 0);
      ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }

  fs::path root, stage;
};

TEST_F(RemoveTree, DeepAndWideTreesGoWithAFewDescriptors) {
  // A thousand levels under a limit of 16 descriptors show the walk cannot keep one descriptor
  // open per level.
  nest(stage, 1'000);
  // Wider than one batch of names, and names the walk itself might pick.
  fs::create_directories(stage / "wide");
  for (int i = 0; i < 700; ++i) std::ofstream(stage / "wide" / std::to_string(i)) << i;
  for (int i = 0; i < 300; ++i) fs::create_directories(stage / ("d" + std::to_string(i)) / "x");
  for (int i = 0; i < 5; ++i)
    fs::create_directories(stage / (".removing-" + std::to_string(i)) / "y");
  {
    // The limit holds only inside this block; with the three standard descriptors already open, 16
    // leaves room for only a few more.
    const DescriptorLimit limit(16);
    EXPECT_NO_THROW(upgrade::remove_tree(stage));
  }
  // symlink_status looks at the stage name itself, so even a dangling link left in its place would
  // fail the test.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
  // The first byte of keep shows that no link inside the tree was followed into outside.
  EXPECT_EQ(std::ifstream(root / "outside" / "keep").get(), 'k');
  // A missing folder is nothing to remove.
  EXPECT_NO_THROW(upgrade::remove_tree(stage));
}

TEST_F(RemoveTree, WhatCannotBeRemovedIsReported) {
  nest(stage, 40);
  const fs::path stuck = stage / "d" / "d" / "stuck";
  std::ofstream(stuck) << "x";
  const int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The comma expression sets the immutable bit only if reading the flags worked; without these
  // ioctls or without the capability to set the bit, immutable is false and the test is skipped.
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "no immutable files here";
  }
  try {
    upgrade::remove_tree(stage);
    ADD_FAILURE() << "removed";
  } catch (const tavorin::Error& e) {
    // Two levels: the top one names the stage, and the second starts with the strerror text and
    // ends with the path of the file that stayed.
    EXPECT_EQ(e.message(), "could not remove " + stage.string());
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_TRUE(e.chain()[1].starts_with("Operation not permitted")) << e.chain()[1];
    EXPECT_TRUE(e.chain()[1].ends_with("/stuck")) << e.chain()[1];
  }
  EXPECT_TRUE(fs::exists(stage));
  // Clearing the flag through the still-open descriptor lets TearDown remove the tree.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
}

// Beside the bundle: what a killed agent or helper left goes, what someone
// holds, links and other names stay.
TEST_F(RemoveTree, LeftoverStagingFoldersNobodyHoldsGo) {
  // Only Left01 should go: held02 is held through hold_staging, link03 is a link, and long004 and
  // x are names of other lengths, which the sweep leaves.
  const fs::path apps = root / "apps";
  fs::create_directories(apps / "Tavorin.app");
  const fs::path left = apps / ".tavorin-upgrade-Left01";
  fs::create_directories(left / "unpacked");
  nest(left / "unpacked", 100);
  std::ofstream(left / "package.zip") << "zip";
  const fs::path held = apps / ".tavorin-upgrade-held02";
  fs::create_directories(held / "next");
  fs::create_directory_symlink(root / "outside", apps / ".tavorin-upgrade-link03");
  fs::create_directories(apps / ".tavorin-upgrade-long004");
  fs::create_directories(apps / ".tavorin-upgrade-x");
  // holder keeps the hold for the rest of the test, so the sweep sees held02 as in use.
  const upgrade::Fd holder = upgrade::hold_staging(held);

  const upgrade::Leftovers out = upgrade::remove_leftovers(apps);
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(out.failed, 0u);
  EXPECT_FALSE(out.first_failure);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Tavorin.app", ".tavorin-upgrade-held02",
                                          ".tavorin-upgrade-link03", ".tavorin-upgrade-long004",
                                          ".tavorin-upgrade-x"}));
  EXPECT_TRUE(fs::exists(held / "next"));
  EXPECT_EQ(std::ifstream(root / "outside" / "keep").get(), 'k');
  // A folder a sweep is removing cannot be taken for a staging folder.
  const fs::path racing = apps / ".tavorin-upgrade-race05";
  fs::create_directories(racing);
  // With an exclusive non-blocking flock already held on the folder, hold_staging must throw
  // instead of claiming it.
  const upgrade::Fd sweep(::open(racing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(sweep.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(upgrade::hold_staging(racing), tavorin::Error);
}

// Makes renameat2 refuse every flag with EINVAL in this process, as the NFS
// client, 9p and FUSE servers without it do; a plain rename still works.
bool refuse_rename_flags() {
#if defined(__x86_64__)
  constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // Calls from another architecture pass. For renameat2, a flags argument (args[4]) of zero
  // passes, and any other value returns EINVAL. Every other call passes.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // PR_SET_NO_NEW_PRIVS is set first because an unprivileged process may not install a seccomp
  // filter without it; once installed, the filter lasts for the rest of the process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where rename takes no flags, trees still go (in a child process under the
// filter): the removal and the sweep at the next start leave nothing.
TEST_F(RemoveTree, TreesGoWhereRenameTakesNoFlags) {
  nest(stage, 50);
  for (int i = 0; i < 300; ++i) fs::create_directories(stage / ("d" + std::to_string(i)) / "x");
  fs::create_directories(stage / ".removing-0" / "y");
  const fs::path apps = root / "apps";
  const fs::path left = apps / ".tavorin-upgrade-Left01";
  fs::create_directories(left / "unpacked");
  nest(left / "unpacked", 50);
  // The child reports through its exit code: 2 means no filter could be installed, 3 means the
  // probe was not refused, 4 means wrong sweep counts, 5 means an exception, and 0 means success.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!refuse_rename_flags()) ::_exit(2);
    // The probe shows the filter is active: renaming a missing path with RENAME_NOREPLACE must
    // fail with EINVAL rather than ENOENT.
    const int probe = ::syscall(SYS_renameat2, AT_FDCWD, "/nonexistent-a", AT_FDCWD,
                                "/nonexistent-b", RENAME_NOREPLACE);
    if (probe == 0 || errno != EINVAL) ::_exit(3);
    // The child leaves through _exit, skipping the destructors it inherited from the test process,
    // so only its exit code reaches the parent.
    try {
      upgrade::remove_tree(stage);
      const upgrade::Leftovers out = upgrade::remove_leftovers(apps);
      ::_exit(out.removed == 1 && out.failed == 0 ? 0 : 4);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", tavorin::as_error(e).report().c_str());
      ::_exit(5);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 2 means seccomp is unavailable here, which skips the test instead of failing it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks the results on disk itself, since nothing the child's gtest records is
  // reported.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
  EXPECT_EQ(std::ifstream(root / "outside" / "keep").get(), 'k');
}

}  // namespace
