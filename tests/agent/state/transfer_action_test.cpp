/*
 * Tests of the user's actions on a stored transfer (accept, reject, cancel, retry), each run
 * through `TransferFixture::act` against a paired or unpaired peer. Each test puts records in the
 * store and may write a spool file or arm a file fault. It then checks the returned error, the
 * stored record, the spool file on disk and the notice and wake counts collected in `Signals`.
 * Later tests cover trust checks, the size limit and storage quota, snapshot checks before a
 * retry, publishing a kept received file, and how the per-peer gate orders concurrent actions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/fault.hpp"
#include "agent/state/state.hpp"
#include "transfers.hpp"

namespace {

namespace asio = boost::asio;
using namespace state_test;
using namespace std::chrono_literals;
using protocol::TransferFailureKind;

// State of the transfer's spool file: `none` means absent, `whole` means it holds `size` bytes
// before and after, `removed` means it held them before but the action deleted it, and `created`
// means the action made it empty.
enum class Spool { none, whole, removed, created };

// One table row: an action on a record of the given direction and status, the expected answer, the
// expected status afterwards and what happens to the spool file.
struct Case {
  const char* action;
  Direction direction;
  TransferStatus status;
  std::optional<std::string> error;  // nothing: the action succeeds
  TransferStatus after;
  Spool spool;  // before: none or whole; after: what the action left
  bool source_lost = false;
};

constexpr auto in = Direction::incoming;
constexpr auto out = Direction::outgoing;
using S = TransferStatus;
// Empty optional used as "no error": `act` answers nothing when the action succeeds.
const std::optional<std::string> ok;

// Builds the trace label from the action, the direction and the status joined by spaces, plus a
// suffix when the source is marked lost.
std::string describe(const Case& c) {
  return std::string(c.action) + " " + std::string(protocol::to_string(c.direction)) + " " +
         std::string(protocol::to_string(c.status)) + (c.source_lost ? " (source lost)" : "");
}

TEST(TransferAction, TableOfActionsDirectionsAndStatuses) {
  const std::string not_accept = "only incoming offers can be accepted";
  const std::string not_reject = "only incoming offers can be rejected";
  const std::string finished = "transfer is already finished";
  const std::string not_retry = "only paused or failed outgoing transfers can be retried";
  const std::string not_kept = "only received files kept but not yet published can be retried";
  // The last three rows show action names match exactly: upper case or a trailing space gives
  // "unknown action" and changes nothing.
  const std::vector<Case> cases = {
      {"accept", in, S::offered, ok, S::transferring, Spool::created},
      {"accept", out, S::offered, not_accept, S::offered, Spool::none},
      {"accept", in, S::transferring, not_accept, S::transferring, Spool::whole},
      {"reject", in, S::offered, ok, S::rejected, Spool::none},
      {"reject", out, S::awaiting_accept, not_reject, S::awaiting_accept, Spool::whole},
      {"reject", in, S::paused, not_reject, S::paused, Spool::whole},
      {"cancel", in, S::offered, ok, S::cancelled, Spool::none},
      {"cancel", in, S::transferring, ok, S::cancelled, Spool::removed},
      {"cancel", in, S::paused, ok, S::cancelled, Spool::removed},
      {"cancel", out, S::awaiting_accept, ok, S::cancelled, Spool::removed},
      {"cancel", out, S::transferring, ok, S::cancelled, Spool::removed},
      {"cancel", out, S::failed, ok, S::cancelled, Spool::removed, true},
      {"cancel", in, S::failed, finished, S::failed, Spool::whole},
      {"cancel", in, S::completed, finished, S::completed, Spool::none},
      {"cancel", out, S::rejected, finished, S::rejected, Spool::whole},
      {"cancel", out, S::cancelled, finished, S::cancelled, Spool::none},
      {"retry", out, S::paused, ok, S::awaiting_accept, Spool::whole},
      {"retry", out, S::failed, ok, S::awaiting_accept, Spool::whole},
      {"retry", out, S::failed, "source snapshot is unavailable; upload the file again", S::failed,
       Spool::whole, true},
      {"retry", out, S::transferring, not_retry, S::transferring, Spool::whole},
      {"retry", in, S::paused, not_kept, S::paused, Spool::whole},
      {"retry", in, S::completed, not_kept, S::completed, Spool::none},
      {"retry", in, S::failed, not_kept, S::failed, Spool::whole},
      {"ACCEPT", in, S::offered, "unknown action", S::offered, Spool::none},
      {"download", in, S::completed, "unknown action", S::completed, Spool::none},
      {"accept ", in, S::offered, "unknown action", S::offered, Spool::none},
  };
  // Only `kPeer` is paired, so trust passes and each row exercises the action rules alone.
  TransferFixture f;
  f.pair(kPeer);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c));
    // `++n` gives every row its own transfer id, so rows sharing one fixture never collide.
    auto t = make_transfer(++n, c.direction, c.status, 100);
    // Non-offer records sit at offset 50, so the check that no action moves the offset compares
    // against a non-zero value.
    t.offset = c.status == S::offered ? 0 : 50;
    // Failed records carry an earlier error, so the checks below can see whether an action keeps
    // or clears it.
    t.error = c.status == S::failed ? std::optional<std::string>("earlier failure") : std::nullopt;
    if (c.source_lost) t.failure_kind = TransferFailureKind::source_unavailable;
    f.put(t);
    // For `whole` and `removed` rows a spool file of exactly `t.size` bytes exists before the
    // action.
    const bool had_file = c.spool == Spool::whole || c.spool == Spool::removed;
    if (had_file) write_file(f.spool_file(t), std::string(t.size, 'x'));

    Signals signals;
    EXPECT_EQ(f.act(t.id, c.action, &signals), c.error);
    const auto after = f.stored(t);
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(after.offset, t.offset) << "no action moves the durable offset";
    // A successful action signals once (one notice, one wake) and a refused one not at all.
    EXPECT_EQ(signals.notices, c.error ? 0 : 1);
    EXPECT_EQ(signals.wakes, c.error ? 0u : 1u);
    switch (c.spool) {
      case Spool::none:
      case Spool::removed:
        EXPECT_FALSE(fs::exists(f.spool_file(t)));
        break;
      case Spool::whole:
        EXPECT_EQ(read_file(f.spool_file(t)), std::string(t.size, 'x'));
        break;
      case Spool::created:
        EXPECT_EQ(fs::file_size(f.spool_file(t)), 0u);
        break;
    }
    if (c.error) {
      EXPECT_EQ(after, t) << "a refused action leaves the record as it was";
    } else if (c.after == S::awaiting_accept || c.after == S::cancelled) {
      EXPECT_EQ(after.error,
                c.status == S::failed || c.after == S::awaiting_accept ? std::nullopt : t.error);
      // A retry keeps the failure kind; cancelling a failed transfer clears it.
      EXPECT_EQ(after.failure_kind, c.after == S::cancelled ? std::nullopt : t.failure_kind);
    }
  }
}

TEST(TransferAction, TrustIsCheckedFirstExceptToCancelAFailedOutgoingTransfer) {
  TransferFixture f;
  f.pair(kOtherPeer);
  auto offer = make_transfer(1, in, S::offered);
  auto failed = make_transfer(2, out, S::failed);
  failed.failure_kind = TransferFailureKind::source_unavailable;
  failed.error =
      "Source snapshot is unavailable; upload the file again. source snapshot is missing";
  // Transfer 3 belongs to the paired `kOtherPeer`. Revoking that peer cancels it in the store, and
  // it is then saved as transferring again, so only the revocation can refuse the action.
  auto revoked = make_transfer(3, in, S::transferring, 100, kOtherPeer);
  for (const auto* t : {&offer, &failed, &revoked}) f.put(*t);
  write_file(f.spool_file(failed), std::string(failed.size, 'x'));
  f.state->store.revoke(kOtherPeer);  // cancels transfer 3 in the store
  auto open_again = f.stored(revoked);
  open_again.status = S::transferring;
  f.state->store.save_transfer(open_again);

  // The first two records belong to a peer with no trust record, so every action, even an unknown
  // name, is refused before the action is parsed.
  EXPECT_EQ(f.act(offer.id, "accept"), "device is not paired");
  EXPECT_EQ(f.act(offer.id, "ACCEPT"), "device is not paired");
  EXPECT_EQ(f.act(offer.id, "cancel"), "device is not paired");
  EXPECT_EQ(f.act(failed.id, "retry"), "device is not paired");
  EXPECT_EQ(f.act(revoked.id, "cancel"), "device is revoked");
  EXPECT_EQ(f.act(revoked.id, "nonsense"), "device is revoked");
  // An id with no record gives "transfer not found" rather than a trust error.
  EXPECT_EQ(f.act(transfer_id(99), "cancel"), "transfer not found");
  EXPECT_EQ(f.stored(offer).status, S::offered);

  // The one exception: cancelling a failed outgoing transfer needs no trust. It clears the failure
  // kind and the error, deletes the spool file and signals once.
  Signals signals;
  EXPECT_EQ(f.act(failed.id, "cancel", &signals), std::nullopt);
  const auto cancelled = f.stored(failed);
  EXPECT_EQ(cancelled.status, S::cancelled);
  EXPECT_EQ(cancelled.failure_kind, std::nullopt);
  EXPECT_EQ(cancelled.error, std::nullopt);
  EXPECT_FALSE(fs::exists(f.spool_file(failed)));
  EXPECT_EQ(signals.notices, 1);
  EXPECT_EQ(signals.wakes, 1u);
}

TEST(TransferAction, AcceptAppliesTheSizeLimitAndTheQuota) {
  TransferFixture f;
  f.pair(kPeer);
  // 1024 bytes equals the limit and is accepted, while 1025 is one byte over and refused with no
  // file created and no signal.
  auto at_limit = make_transfer(1, in, S::offered, 1024);  // the fixture's max_file_size
  auto over = make_transfer(2, in, S::offered, 1025);
  f.put(at_limit);
  f.put(over);
  EXPECT_EQ(f.act(at_limit.id, "accept"), std::nullopt);
  EXPECT_EQ(f.stored(at_limit).status, S::transferring);
  Signals signals;
  EXPECT_EQ(f.act(over.id, "accept", &signals), "file exceeds configured limit");
  EXPECT_EQ(f.stored(over).status, S::offered);
  EXPECT_FALSE(fs::exists(f.spool_file(over)));
  EXPECT_EQ(signals.notices, 0);

  // Within the limit but beyond the storage quota: refused with nothing written.
  const uint64_t nine_gib = 9ull << 30;
  f.runtime.run(task([&]() -> boost::asio::awaitable<void> {
    auto settings = co_await f.state->settings.write();
    settings->max_file_size = nine_gib;
  }));
  auto huge = make_transfer(3, in, S::offered, nine_gib);
  f.state->store.receive_offer(huge, nine_gib, false);
  EXPECT_EQ(f.act(huge.id, "accept"), "8 GiB storage quota exceeded");
  EXPECT_EQ(f.stored(huge), huge);
  EXPECT_FALSE(fs::exists(f.spool_file(huge)));
  // The raised limit now lets the first refused offer through.
  EXPECT_EQ(f.act(over.id, "accept"), std::nullopt);
}

TEST(TransferAction, AcceptOverAnExistingPartialFileStoresTheFailureWithoutSignals) {
  TransferFixture f;
  f.pair(kPeer);
  auto offer = make_transfer(1, in, S::offered);
  f.put(offer);
  // A file already at the spool path must not be overwritten. Accept fails with the EEXIST
  // message, stores that failure on the record, signals nothing and leaves the bytes as they were.
  write_file(f.spool_file(offer), "someone else's bytes");

  Signals signals;
  const auto error = f.act(offer.id, "accept", &signals);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, tavorin::Error::io(EEXIST).message());
  const auto after = f.stored(offer);
  EXPECT_EQ(after.status, S::failed);
  EXPECT_EQ(after.error, error);
  EXPECT_EQ(signals.notices, 0);
  EXPECT_EQ(signals.wakes, 0u);
  EXPECT_EQ(read_file(f.spool_file(offer)), "someone else's bytes");
}

// Before a retry the snapshot must exist as a regular file of exactly `size` bytes. Missing, one
// byte short, one byte long or a directory are each refused and leave the record unchanged.
TEST(TransferAction, RetryChecksTheSnapshot) {
  TransferFixture f;
  f.pair(kPeer);
  auto missing = make_transfer(1, out, S::paused);
  auto shorter = make_transfer(2, out, S::paused);
  auto longer = make_transfer(3, out, S::failed);
  auto folder = make_transfer(4, out, S::paused);
  for (const auto* t : {&missing, &shorter, &longer, &folder}) f.put(*t);
  write_file(f.spool_file(shorter), std::string(shorter.size - 1, 'x'));
  write_file(f.spool_file(longer), std::string(longer.size + 1, 'x'));
  fs::create_directory(f.spool_file(folder));

  EXPECT_EQ(f.act(missing.id, "retry"), "source snapshot is missing");
  EXPECT_EQ(f.act(shorter.id, "retry"), "source snapshot is incomplete");
  EXPECT_EQ(f.act(longer.id, "retry"), "source snapshot is incomplete");
  EXPECT_EQ(f.act(folder.id, "retry"), "source snapshot is incomplete");
  for (const auto* t : {&missing, &shorter, &longer, &folder}) EXPECT_EQ(f.stored(*t), *t);
}

// A received file kept after a publication that failed for a passing reason
// (paused at its full offset) is published by the user's retry. Where it
// still cannot be, the retry fails with the reason, which the record keeps,
// and the file stays; a file that no longer matches its digest, or a limit
// lowered meanwhile, ends it as the check would.
TEST(TransferAction, RetryPublishesAReceivedFileKeptForIt) {
  // One retry of a received file kept at its full offset, with the partial file's content, an
  // optional setup step and the expected outcome.
  struct RetryCase {
    std::string name;
    std::string partial;  // the partial file as it stands; the transfer's digest is that of kFile
    uint64_t size = 100;
    std::function<void(const Transfer&)> prepare;  // may be empty
    std::optional<std::string> error;
    TransferStatus after;
    bool partial_left;
  };
  // `flipped` keeps the 100-byte length but differs in the low bit of byte 50, so only the digest
  // check can catch it.
  const std::string file = files::test::pattern(100);
  std::string flipped = file;
  flipped[50] ^= 1;
  // The record starts with an EIO reason, so seeing this ENOSPC reason afterwards shows the retry
  // rewrote the record's error.
  const std::string kept =
      "received file kept but not yet published: No space left on device (os error 28)";
  const std::vector<RetryCase> cases = {
      {"published", file, 100, {}, ok, S::completed, false},
      {"the download folder still full", file, 100,
       [](const Transfer& t) {
         // Arms an ENOSPC fault on the link step for names starting with the transfer id and a
         // dash, so publishing fails as if the download folder were full.
         files::fault::arm({files::fault::Op::link, t.id + "-", 1, ENOSPC});
       },
       kept, S::paused, true},
      {"the partial file no longer matches",
       flipped,
       100,
       {},
       "SHA-256 mismatch",
       S::failed,
       false},
      {"over a limit lowered meanwhile",
       std::string(2000, 'x'),
       2000,
       {},
       "file exceeds configured limit",
       S::rejected,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fault scope and fixture, declared inside the loop.
    files::fault::Scope faults;
    TransferFixture f;
    f.pair(kPeer);
    auto t = make_transfer(++n, in, S::paused, c.size);
    // For 100-byte cases the digest is that of the unflipped pattern, so the flipped partial
    // mismatches. The 2000-byte case gets its own digest, so only the limit can end it.
    t.sha256 = files::test::sha256_of(c.size == 100 ? file : c.partial);
    // Paused with the offset equal to the size marks a received file kept for publication.
    t.offset = t.size;
    t.error = "received file kept but not yet published: Input/output error (os error 5)";
    f.put(t);
    write_file(f.spool_file(t), c.partial);
    if (c.prepare) c.prepare(t);

    Signals signals;
    EXPECT_EQ(f.act(t.id, "retry", &signals), c.error);
    const auto after = f.stored(t);
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(after.offset, t.size);
    if (c.error) {
      EXPECT_EQ(after.error, c.error) << "the record says why, as the answer did";
    } else {
      EXPECT_EQ(after.error, std::nullopt);
    }
    // Unlike the refusals in the table, every retry here changes the record, even a failed one, so
    // each signals once.
    EXPECT_EQ(signals.notices, 1);
    EXPECT_EQ(signals.wakes, 1u);
    EXPECT_EQ(fs::exists(f.spool_file(t)), c.partial_left);
    // A published file is named `<id>-<name>` in the downloads folder.
    const fs::path published = f.downloads() / (t.id + "-" + t.name);
    if (c.after == S::completed) {
      EXPECT_TRUE(fs::exists(published) && read_file(published) == file) << "published";
    } else {
      EXPECT_FALSE(fs::exists(published));
    }
  }
}

// Accepts on the runtime and yields "accepted" or the error's message.
std::future<std::string> start_accept(TransferFixture& f, std::string id) {
  // Runs the action on the runtime's io context and turns a thrown `tavorin::Error` into its
  // message, so callers can compare plain strings from a future.
  return asio::co_spawn(
      f.runtime.io(),
      [&f, id]() -> asio::awaitable<std::string> {
        try {
          co_await f.state->transfer_action(id, "accept");
        } catch (const tavorin::Error& e) {
          co_return e.message();
        }
        co_return "accepted";
      },
      asio::use_future);
}

// Every decision rests on the record as read under the gate, not on the first read.
TEST(TransferAction, DecidesOnTheRecordReadUnderTheGate) {
  TransferFixture f;
  f.pair(kPeer);
  auto offer = make_transfer(1, in, S::offered);
  f.put(offer);

  // Holding the peer's gate makes the accept wait. The loop below spins until it is queued, so the
  // record can be changed to rejected before the accept reads it.
  auto gate = f.state->gate(kPeer)->try_lock();
  ASSERT_TRUE(gate);
  auto pending = start_accept(f, offer.id);
  while (f.state->gate(kPeer)->waiter_count() == 0) std::this_thread::sleep_for(1ms);
  auto rejected = offer;
  rejected.status = S::rejected;
  f.state->store.save_transfer(rejected);
  gate->unlock();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The accept read the record again under the gate and saw it rejected, so it refused without
  // creating a spool file.
  EXPECT_EQ(pending.get(), "only incoming offers can be accepted");
  EXPECT_FALSE(fs::exists(f.spool_file(offer)));
}

// The gate serializes the eight accepts, so only the first sees an offer. The others read it as
// transferring and are refused.
TEST(TransferAction, ConcurrentAcceptsOfOneOfferSucceedOnce) {
  TransferFixture f;
  f.pair(kPeer);
  auto offer = make_transfer(1, in, S::offered);
  f.put(offer);
  constexpr int kCallers = 8;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(start_accept(f, offer.id));
  }
  int accepted = 0;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto outcome = r.get();
    if (outcome == "accepted")
      ++accepted;
    else
      EXPECT_EQ(outcome, "only incoming offers can be accepted");
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(f.stored(offer).status, S::transferring);
}

}  // namespace
