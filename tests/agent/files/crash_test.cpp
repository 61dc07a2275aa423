// Crash consistency: a child process works on a data directory and is ended
// at the k-th file or database operation, for every k of an uninterrupted
// run; then recovery runs in a fresh process and the invariants are checked,
// and the transfer is resumed to completion. Processes are forked while the
// test process runs no other thread (every store is closed before a fork).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "agent/files/layout.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
#include "agent/files/recover.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;
using Op = fault::Op;

constexpr uint64_t kSize = 2'621'440;  // 2.5 MiB: two full chunks and a half one
constexpr size_t kFragment = 61'440;
constexpr int kCrashed = 86;  // the seam's exit code

// Every transfer of these scenarios carries a prefix of this file.
const std::string& source() {
  static const std::string bytes = pattern(kSize);
  return bytes;
}

// The suite ends processes, not the machine: the page cache survives, so
// syncs to a real disk would only cost time. Memory-backed when available.
fs::path scratch_base() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

// A data directory that outlives the processes working in it.
struct Site {
  Site() {
    fs::create_directory(spool());
    fs::create_directory(downloads());
  }
  // A fresh copy of a prepared site (whose store is closed).
  explicit Site(const Site& prepared) {
    fs::copy(prepared.data(), data(), fs::copy_options::recursive);
  }
  fs::path data() const { return dir.path(); }
  fs::path spool() const { return dir.path() / "spool"; }
  fs::path downloads() const { return dir.path() / "downloads"; }
  protocol::Settings settings() const { return {downloads().string(), 1ull << 40}; }

  TempDir dir{scratch_base()};
};

// The whole file in one read.
std::string contents(const fs::path& path) {
  std::string out(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

std::string sha_of_prefix(uint64_t size) {
  static std::map<uint64_t, std::string> known;
  auto [it, fresh] = known.try_emplace(size);
  if (fresh) it->second = sha256_of(source().substr(0, size));
  return it->second;
}

// One process's view of a site: a connection of its own.
struct Agent {
  explicit Agent(const Site& site) : store(store::Store::open(site.data() / "tavorin.sqlite3")) {
    ctx.data_dir = site.data();
    ctx.store = &store;
  }
  store::Store store;
  Context ctx;
};

// Runs `body` in a child process: 0 when it finished, kCrashed when the armed
// crash point ended it, 1 when it failed.
int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The rule that ends the process right before the k-th (1-based) operation of `ops`.
fault::Rule crash_before(const std::vector<fault::Event>& ops, size_t k) {
  const Op op = ops[k - 1].op;
  const auto nth = std::count_if(ops.begin(), ops.begin() + static_cast<long>(k),
                                 [&](const fault::Event& e) { return e.op == op; });
  return {.op = op, .path_contains = "", .nth = static_cast<int>(nth), .crash = true};
}

Transfer incoming(unsigned n, TransferStatus status, uint64_t size, uint64_t offset) {
  Transfer t;
  t.id = transfer_id(n);
  t.peer_id = std::string(64, 'a');
  t.direction = Direction::incoming;
  t.name = "file " + std::to_string(n) + ".bin";
  t.size = size;
  t.sha256 = sha_of_prefix(size);
  t.offset = offset;
  t.status = status;
  t.created_at = 1'700'000'000'000;
  return t;
}

Transfer outgoing(unsigned n, TransferStatus status, uint64_t size) {
  Transfer t = incoming(n, status, size, 0);
  t.direction = Direction::outgoing;
  return t;
}

// A file that was in the download folder before: it must survive every crash
// byte for byte, also where a transfer wants its name.
const std::string kForeign = pattern(3000, 77);

void place_foreign_file(const Site& site, const Transfer& wants_its_name) {
  write_file(download_path_in(site.downloads(), wants_its_name), kForeign);
}

// --- Receiving -------------------------------------------------------------

const std::string kReceived = transfer_id(1);

void set_up_receive(const Site& site) {
  Agent a(site);
  Transfer offer = incoming(1, TransferStatus::offered, kSize, 0);
  a.store.receive_offer(offer, 1ull << 40, false);
  // A complete file whose published name is already taken by another file.
  Transfer blocked = incoming(2, TransferStatus::paused, 3000, 3000);
  write_file(spool_path(a.ctx, blocked), source().substr(0, 3000));
  a.store.reserve(blocked);
  place_foreign_file(site, blocked);
}

// The remaining chunks, from the durable offset on, in fragments.
void receive_chunks(const Context& ctx, Transfer& t, uint64_t& expected) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(source().data());
  while (t.offset < t.size) {
    const uint64_t end = std::min(t.offset + chunk_size, t.size);
    while (expected < end) {
      const uint64_t n = std::min<uint64_t>(kFragment, end - expected);
      receive_fragment(ctx, t, expected, expected, {bytes + expected, n}, expected + n == end);
    }
  }
}

void verify_and_publish(const Context& ctx, Transfer& t, const protocol::Settings& settings) {
  if (hash_file(spool_path(ctx, t)) != t.sha256) throw tavorin::Error("SHA-256 mismatch");
  publish(ctx, t, settings);
}

// Accept (the reservation, then the partial file), receive, verify, publish.
void accept_and_receive(const Context& ctx, const Site& site) {
  Transfer t = ctx.store->transfer(kReceived);
  t.status = TransferStatus::transferring;
  fault::check(Op::save, t.id);  // the reservation writes the record
  ctx.store->reserve(t);
  create_partial(ctx, t);
  uint64_t expected = 0;
  receive_chunks(ctx, t, expected);
  verify_and_publish(ctx, t, site.settings());
}

// Goes on from wherever recovery left the received transfer.
void resume(const Context& ctx, const Site& site) {
  Transfer t = ctx.store->transfer(kReceived);
  if (t.status == TransferStatus::offered) {
    accept_and_receive(ctx, site);
  } else if (t.status == TransferStatus::paused) {
    uint64_t expected = t.offset;
    receive_chunks(ctx, t, expected);
    verify_and_publish(ctx, t, site.settings());
  }
}

// --- The invariants after recovery -------------------------------------------

void expect_consistent(const Site& site, const std::string& foreign_at) {
  Agent a(site);
  std::set<fs::path> named;
  for (const Transfer& t : a.store.transfers()) {
    SCOPED_TRACE(t.id);
    const fs::path file = spool_path(a.ctx, t);
    named.insert(file);
    EXPECT_NE(t.status, TransferStatus::transferring);
    if (t.direction != Direction::incoming) continue;
    if (t.status == TransferStatus::paused) {
      ASSERT_TRUE(fs::is_regular_file(file));
      const std::string held = contents(file);
      ASSERT_GE(held.size(), t.offset);
      EXPECT_TRUE(held.compare(0, t.offset, source(), 0, t.offset) == 0);
    }
    if (t.status == TransferStatus::completed) {
      const fs::path published = download_path_in(site.downloads(), t);
      ASSERT_TRUE(fs::is_regular_file(published));
      EXPECT_EQ(sha256_of(contents(published)), t.sha256);
    }
  }
  EXPECT_EQ(read_file(site.downloads() / foreign_at), kForeign);
  for (const auto& e : fs::directory_iterator(site.downloads())) {
    EXPECT_FALSE(draft_transfer_id(e.path().filename().string())) << "draft left " << e.path();
  }
  for (const auto& e : fs::directory_iterator(site.spool())) {
    if (fs::is_regular_file(fs::symlink_status(e.path()))) {
      EXPECT_TRUE(named.contains(e.path())) << "stray " << e.path();
    }
  }
  for (const auto& m : a.store.all_messages())
    EXPECT_NE(m.status, protocol::MessageStatus::sending);
}

// Right after the crash, before any repair: what the record calls durable is
// on disk.
void expect_durable_prefix(const Site& site) {
  Agent a(site);
  const Transfer t = a.store.transfer(kReceived);
  if (t.status == TransferStatus::completed) {
    EXPECT_TRUE(contents(download_path_in(site.downloads(), t)) == source());
    return;
  }
  const fs::path file = spool_path(a.ctx, t);
  if (!fs::exists(file)) {
    EXPECT_EQ(t.offset, 0u);
    return;
  }
  const std::string held = contents(file);
  ASSERT_GE(held.size(), t.offset);
  EXPECT_TRUE(held.compare(0, t.offset, source(), 0, t.offset) == 0);
}

std::string foreign_name(const Site& site, unsigned n) {
  return download_path_in(site.downloads(), incoming(n, TransferStatus::paused, 3000, 3000))
      .filename()
      .string();
}

// Every hard link fails as it does toward a download folder on another
// filesystem, so every publication copies.
void arm_other_filesystem() {
  for (int i = 0; i < 8; ++i) fault::arm({Op::link, "", 1, EXDEV});
}

void receive_with_a_crash_before_every_operation(bool other_filesystem) {
  auto arm = [&] {
    if (other_filesystem) arm_other_filesystem();
  };
  // The operations of an uninterrupted run, in order.
  std::vector<fault::Event> ops;
  {
    Site site;
    set_up_receive(site);
    Agent a(site);
    arm();
    fault::start_trace();
    accept_and_receive(a.ctx, site);
    ops = fault::trace();
    fault::reset();
  }
  const auto create = std::find_if(ops.begin(), ops.end(),
                                   [](const fault::Event& e) { return e.op == Op::create; });
  ASSERT_NE(create, ops.end());
  const size_t create_at = static_cast<size_t>(create - ops.begin()) + 1;

  Site prepared;
  set_up_receive(prepared);
  for (size_t k = 1; k <= ops.size() + 1; ++k) {
    const bool finishes = k > ops.size();
    SCOPED_TRACE("crash point " + std::to_string(k) + " " +
                 (finishes ? "none" : std::string(fault::to_string(ops[k - 1].op))));
    Site site(prepared);
    const int run = in_child([&] {
      if (!finishes) fault::arm(crash_before(ops, k));
      arm();
      Agent a(site);
      accept_and_receive(a.ctx, site);
    });
    ASSERT_EQ(run, finishes ? 0 : kCrashed);
    expect_durable_prefix(site);
    ASSERT_EQ(in_child([&] {
                arm();
                Agent a(site);
                recover(a.ctx, site.settings());
              }),
              0);
    expect_consistent(site, foreign_name(site, 2));

    Agent a(site);
    Transfer t = a.store.transfer(kReceived);
    if (t.status == TransferStatus::failed) {
      // Only a crash between the reservation and the partial file's creation.
      EXPECT_EQ(k, create_at);
      EXPECT_EQ(t.error, missing_partial_text);
      continue;
    }
    arm();
    ASSERT_NO_THROW(resume(a.ctx, site));
    fault::reset();
    t = a.store.transfer(kReceived);
    EXPECT_EQ(t.status, TransferStatus::completed);
    EXPECT_TRUE(contents(download_path_in(site.downloads(), t)) == source());
    EXPECT_FALSE(fs::exists(spool_path(a.ctx, t)));
  }
  std::printf("receiving%s: %zu crash points\n", other_filesystem ? " (copied)" : "", ops.size());
}

TEST(CrashTest, ReceivingSurvivesACrashBeforeEveryOperation) {
  receive_with_a_crash_before_every_operation(false);
}

// The download folder on another filesystem: the crash may also fall between
// the copy and the removal of the partial file; one whole file comes out.
TEST(CrashTest, ReceivingIntoAnotherFilesystemSurvivesACrashBeforeEveryOperation) {
  receive_with_a_crash_before_every_operation(true);
}

// --- Recovery itself ---------------------------------------------------------

const std::string kResumed = transfer_id(11);

// Work of every kind for recovery: a chunk to cut, a complete file to
// publish, a taken name, snapshots to keep and to drop, a missing partial,
// strays in the spool and a message left "sending".
void set_up_recovery(const Site& site) {
  Agent a(site);
  protocol::Message m;
  m.id = transfer_id(99);
  m.peer_id = std::string(64, 'a');
  m.direction = Direction::outgoing;
  m.body = "hello";
  m.status = protocol::MessageStatus::sending;
  a.store.insert_message(m);

  auto with_file = [&](const Transfer& t, uint64_t bytes) {
    write_file(spool_path(a.ctx, t), source().substr(0, bytes));
    a.store.reserve(t);
  };
  with_file(incoming(11, TransferStatus::transferring, kSize, chunk_size), chunk_size + 500'000);
  with_file(incoming(12, TransferStatus::paused, kSize, kSize), kSize);
  const Transfer blocked = incoming(13, TransferStatus::transferring, 3000, 3000);
  with_file(blocked, 3000);
  place_foreign_file(site, blocked);
  with_file(outgoing(14, TransferStatus::transferring, 4000), 4000);
  with_file(outgoing(15, TransferStatus::completed, 4000), 4000);
  a.store.reserve(incoming(16, TransferStatus::transferring, 3000, 0));
  write_file(site.spool() / (transfer_id(17) + ".send"), "an upload that never committed");
  fs::create_directory(site.spool() / "folder");
}

// Everything recovery may change, independent of where the site lives.
std::map<std::string, std::string> everything(const Site& site) {
  std::map<std::string, std::string> out;
  {
    Agent a(site);
    for (const auto& t : a.store.transfers()) out["transfer " + t.id] = protocol::to_json(t);
    for (const auto& m : a.store.all_messages()) out["message " + m.id] = protocol::to_json(m);
  }
  for (const auto& folder : {site.spool(), site.downloads()}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = folder.filename().string() + "/" + e.path().filename().string();
      out[name] = e.is_regular_file() ? sha256_of(contents(e.path())) : "folder";
    }
  }
  return out;
}

TEST(CrashTest, RecoverySurvivesACrashBeforeEveryOperation) {
  std::vector<fault::Event> ops;
  std::map<std::string, std::string> reference;
  {
    Site site;
    set_up_recovery(site);
    {
      Agent a(site);
      fault::start_trace();
      recover(a.ctx, site.settings());
      ops = fault::trace();
      fault::reset();
    }
    reference = everything(site);
  }
  ASSERT_THAT(reference.at("transfer " + transfer_id(12)), ::testing::HasSubstr("\"completed\""));

  Site prepared;
  set_up_recovery(prepared);
  for (size_t k = 1; k <= ops.size(); ++k) {
    SCOPED_TRACE("crash point " + std::to_string(k) + " " +
                 std::string(fault::to_string(ops[k - 1].op)));
    Site site(prepared);
    ASSERT_EQ(in_child([&] {
                fault::arm(crash_before(ops, k));
                Agent a(site);
                recover(a.ctx, site.settings());
              }),
              kCrashed);
    ASSERT_EQ(in_child([&] {
                Agent a(site);
                recover(a.ctx, site.settings());
              }),
              0);
    // Recovery interrupted and run again ends exactly where one run ends.
    EXPECT_EQ(everything(site), reference);
    expect_consistent(site, foreign_name(site, 13));

    Agent a(site);
    Transfer t = a.store.transfer(kResumed);
    ASSERT_EQ(t.status, TransferStatus::paused);
    uint64_t expected = t.offset;
    ASSERT_NO_THROW({
      receive_chunks(a.ctx, t, expected);
      verify_and_publish(a.ctx, t, site.settings());
    });
    EXPECT_TRUE(contents(download_path_in(site.downloads(), t)) == source());
  }
  std::printf("recovery: %zu crash points\n", ops.size());
}

}  // namespace
}  // namespace files::test
