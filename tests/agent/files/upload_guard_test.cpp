#include "agent/files/upload_guard.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/log/logging.hpp"
#include "runtime/pool.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "support.hpp"

namespace files::test {
namespace {

using Op = fault::Op;
using ::testing::HasSubstr;

constexpr const char* kWarning = "upload cleanup failed; reservation retained until restart";

// Collects the log lines the writer thread produces.
class Lines final : public logging::Sink {
 public:
  explicit Lines(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  void write(std::chrono::sys_days, std::string_view line) override {
    std::lock_guard lock(mutex_);
    out_->emplace_back(line);
  }
  void flush() override {}

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> out_;
};

class UploadGuardTest : public StoreTest {
 protected:
  UploadGuardTest() {
    logging::Options options;
    options.sink = std::make_unique<Lines>(lines_);
    log_.emplace(logging::start(std::move(options)));
  }

  // Makes a guard and drops it, armed unless `done`.
  void drop_guard(bool done = false) {
    UploadGuard guard(io_.get_executor(), snapshot_, store_, id_, timing_);
    if (done) guard.set_done();
  }

  // Runs every task the guards started to its end, then the log writer.
  std::vector<std::string> run_and_collect() {
    io_.run();
    log_.reset();
    return *lines_;
  }

  bool reserved() const {
    return store_.run([&](store::Session& s) {
      auto st = s.db().prepare("SELECT COUNT(*) FROM uploads WHERE id=?");
      st.bind(1, id_);
      st.step();
      return st.int64(0) > 0;
    });
  }

  protocol::Transfer committed() const {
    protocol::Transfer t = transfer(protocol::Direction::outgoing);
    t.id = id_;
    t.size = 5;
    t.sha256 = std::string(64, 'c');
    t.status = protocol::TransferStatus::awaiting_accept;
    return t;
  }

  boost::asio::io_context io_;
  runtime::PoolOwner pool_{2};  // the guard's clean-up runs on the agent's pool
  const std::string id_ = transfer_id(7);
  const fs::path snapshot_ = spool() / (id_ + ".send");
  CleanupTiming timing_{20, std::chrono::milliseconds(1)};
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::optional<logging::Guard> log_;
};

TEST_F(UploadGuardTest, AbandonedUploadLosesSnapshotAndReservationInTheBackground) {
  store_.reserve_upload(id_, 5);
  write_file(snapshot_, "12345");
  fault::start_trace();
  drop_guard();
  // The drop only started the task; nothing has run yet.
  EXPECT_TRUE(fs::exists(snapshot_));
  EXPECT_TRUE(reserved());
  EXPECT_THAT(run_and_collect(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(snapshot_));
  EXPECT_FALSE(reserved());
  // The snapshot was never a transfer's: its removal is not synced.
  EXPECT_THAT(durable_steps(), ::testing::ElementsAre("unlink " + id_ + ".send"));
}

TEST_F(UploadGuardTest, RefusedReservationLeavesNothingAndNoWarning) {
  drop_guard();
  EXPECT_THAT(run_and_collect(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(snapshot_));
  EXPECT_FALSE(reserved());
}

TEST_F(UploadGuardTest, DoneGuardTouchesNothing) {
  store_.reserve_upload(id_, 5);
  write_file(snapshot_, "12345");
  store_.finish_upload(committed());
  drop_guard(true);
  EXPECT_EQ(io_.poll(), 0u);  // no task was started
  EXPECT_EQ(read_file(snapshot_), "12345");
  EXPECT_TRUE(store_.transfer_exists(id_));
}

// The handler was abandoned after the commit but before it could mark the
// guard: the task finds the transfer and leaves its snapshot alone.
TEST_F(UploadGuardTest, CommittedButNotMarkedKeepsTheTransfersSnapshot) {
  store_.reserve_upload(id_, 5);
  write_file(snapshot_, "12345");
  store_.finish_upload(committed());
  fault::start_trace();
  drop_guard();
  EXPECT_THAT(run_and_collect(), ::testing::IsEmpty());
  EXPECT_EQ(read_file(snapshot_), "12345");
  EXPECT_EQ(store_.transfer(id_), committed());
  EXPECT_THAT(fault::trace(), ::testing::IsEmpty());  // not even an unlink was tried
}

TEST_F(UploadGuardTest, FailedRemovalIsRetried) {
  store_.reserve_upload(id_, 5);
  write_file(snapshot_, "12345");
  fault::arm({.op = Op::unlink, .path_contains = id_, .nth = 1});
  drop_guard();
  EXPECT_THAT(run_and_collect(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(snapshot_));
  EXPECT_FALSE(reserved());
}

// Every attempt fails at the existence test, so the snapshot stays too; one
// warning comes after the last of the twenty pauses.
TEST_F(UploadGuardTest, StoreFailingThroughoutGivesExactlyOneWarning) {
  write_file(snapshot_, "12345");
  store_.run([](store::Session& s) { s.db().prepare("DROP TABLE transfers").run(); });
  timing_.pause = std::chrono::milliseconds(5);
  const auto start = std::chrono::steady_clock::now();
  drop_guard();
  const auto lines = run_and_collect();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20 * timing_.pause);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(std::string("WARN tavorin_agent::files: ") + kWarning +
                                  " upload_id=" + id_));
  EXPECT_EQ(read_file(snapshot_), "12345");
}

}  // namespace
}  // namespace files::test
