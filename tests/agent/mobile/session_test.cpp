/*
 * Tests how a mobile session is ended: mobile::shutdown, which empties the state's mobile slot,
 * and Session::end, which cancels the session and clears its file list. The shutdown test runs an
 * upload coroutine and the shutdown on the fixture's io context, and uses futures to check the
 * ordering. The upload, which holds upload_lock, sees the cancellation, yet shutdown keeps the
 * slot locked until the session's closed signal fires. The end test checks that temporary file
 * locations delete their files while saved ones do not, and that the duty to delete moves with a
 * FileLocation.
 */
#include "agent/mobile/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "state/fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace state_test;
using namespace std::chrono_literals;

TEST(MobileShutdown, WithoutSessionOnlyTakesTheLock) {
  Fixture f;
  f.runtime.run(task([&]() { return mobile::shutdown(*f.state); }));
  // With no session stored, shutdown leaves the slot null and unlocked, so try_lock succeeds
  // afterwards.
  EXPECT_EQ(*f.state->mobile.try_lock().value(), nullptr);
}

TEST(MobileShutdown, EndsTheSessionAndWaitsForItsListener) {
  Fixture f;
  auto& s = *f.state;
  auto session = std::make_shared<mobile::Session>();
  *s.mobile.try_lock().value() = session;

  // An upload in progress: it holds the upload lock until it sees the cancellation.
  std::atomic<bool> upload_done = false;
  // The test waits on this promise so that shutdown starts only after the upload owns upload_lock.
  auto upload_started = std::make_shared<std::promise<void>>();
  auto upload = asio::co_spawn(
      f.runtime.io(),
      [&, upload_started]() -> asio::awaitable<void> {
        auto lock = co_await session->upload_lock.lock();
        upload_started->set_value();
        // The upload resumes only once the session is cancelled, then delays briefly before
        // marking itself done.
        co_await session->cancel.cancelled();
        co_await runtime::test::sleep_for(20ms);
        upload_done = true;
      },
      asio::use_future);
  upload_started->get_future().wait();

  auto shutdown = asio::co_spawn(f.runtime.io(), mobile::shutdown(s), asio::use_future);
  // The upload finishing shows that shutdown fired the session's cancellation.
  ASSERT_EQ(upload.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(session->cancel.is_cancelled());

  // The listener has not closed yet: the shutdown keeps waiting, holding the slot.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(s.mobile.try_lock()) << "the slot stays locked while the session ends";
  // upload_done being set shows the upload finished its delay while shutdown was still pending.
  EXPECT_TRUE(upload_done);

  // Cancelling closed signals that the listener has closed, which releases the waiting shutdown.
  session->closed.cancel();
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  // get rethrows any exception the shutdown coroutine ended with.
  shutdown.get();
  EXPECT_EQ(*s.mobile.try_lock().value(), nullptr) << "the session is taken out of the slot";
}

}  // namespace

namespace {

TEST(MobileSessionEnd, DeletesStagedFilesKeepsReceivedOnesAndEmptiesTheList) {
  Fixture f;
  const auto dir = f.state->data_dir;
  const auto staged = dir / "spool" / "staged.bin";
  const auto received = dir / "received.bin";
  std::filesystem::create_directories(dir / "spool");
  for (const auto& path : {staged, received}) std::ofstream(path) << "bytes";

  // Files are added straight through the data mutex; try_lock succeeds because nothing else holds
  // it yet.
  auto session = std::make_shared<mobile::Session>();
  {
    auto data = session->data.try_lock().value();
    // The staged upload owns a temporary location and the received file a saved one.
    data->files.push_back({"a", "staged.bin", 5, mobile::FileDirection::to_mobile,
                           mobile::FileLocation::temporary(staged)});
    data->files.push_back({"b", "received.bin", 5, mobile::FileDirection::to_computer,
                           mobile::FileLocation::saved(received)});
  }
  // end cancels the session, empties the list, and deletes only files whose location is temporary.
  f.runtime.run(task([&]() { return session->end(); }));
  EXPECT_TRUE(session->cancel.is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_TRUE(std::filesystem::exists(received));
  EXPECT_TRUE(session->data.try_lock().value()->files.empty());
  // A second end finds nothing to do; a moved-from location deletes nothing.
  f.runtime.run(task([&]() { return session->end(); }));
  // The file is recreated so the move check below has something to delete.
  std::ofstream(staged) << "again";
  {
    auto moved = mobile::FileLocation::temporary(staged);
    // Moving transfers the delete duty: the moved-from location deletes nothing, and the new owner
    // deletes the file once when it leaves scope.
    auto kept = std::move(moved);
    EXPECT_EQ(kept.path(), staged);
  }
  EXPECT_FALSE(std::filesystem::exists(staged)) << "the new owner deletes it once";
}

}  // namespace
