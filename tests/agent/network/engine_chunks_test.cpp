// File data on the wire against a raw peer: what the agent streams as sender,
// and how it answers fragments as receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "agent/files/fault.hpp"
#include "engine_support.hpp"
#include "files/support.hpp"

namespace engine_test {
namespace {

using files::test::pattern;
using files::test::sha256_of;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kFragment = protocol::Frame::kMaxPayload;

std::string fragment_line(const std::string& id, uint64_t offset, uint64_t length, bool last) {
  return "data " + id + " " + std::to_string(offset) + "+" + std::to_string(length) +
         (last ? " last" : "");
}

// The fragments of the chunk at `start`, as the wire must carry them.
std::vector<std::string> chunk_lines(const std::string& id, uint64_t start, uint64_t length) {
  std::vector<std::string> out;
  if (length == 0) out.push_back(fragment_line(id, start, 0, true));
  for (uint64_t at = 0; at < length; at += kFragment) {
    const uint64_t n = std::min(kFragment, length - at);
    out.push_back(fragment_line(id, start + at, n, at + n == length));
  }
  return out;
}

Frame report(const std::string& id, TransferStatus status, uint64_t offset) {
  return Frame{Control{Control::TransferState{id, status, offset}}};
}

bool eventually_completed(EngineFixture& f, const Transfer& t) {
  for (int i = 0; i < 200; ++i) {
    if (f.stored(t).status == TransferStatus::completed) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The check wakes the outbox, and the flush it brings reports the outcome. The
// test wakes it as well while it waits, so it never depends on the tick (10 s here).
bool flush_reports(EngineFixture& f, const std::string& line) {
  for (int i = 0; i < 50; ++i) {
    f.state->outbox.notify_all();
    for (auto frame = f.next(100ms); frame; frame = f.next(20ms))
      if (describe(*frame) == line) return true;
  }
  return false;
}

// Lifts the fixture's file size limit of 1,024 bytes.
void allow_large_files(EngineFixture& f) {
  f.runtime.run(task([&]() -> asio::awaitable<void> {
    auto settings = co_await f.state->settings.write();
    settings->max_file_size = 1ull << 30;
  }));
}

struct WireCase {
  uint64_t size;
  std::vector<uint64_t> chunks;  // the chunk lengths, in order
};

const std::vector<WireCase> kWire = {
    {2'500'000, {1'048'576, 1'048'576, 402'848}},
    {kMiB, {kMiB}},
    {0, {0}},
};

TEST(EngineChunks, SenderStreamsOneChunkPerReportedOffset) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  for (const auto& c : kWire) {
    SCOPED_TRACE(c.size);
    EngineFixture f(fast_timing(10s, 60s));
    Transfer upload =
        make_transfer(1, Direction::outgoing, TransferStatus::awaiting_accept, c.size);
    const std::string content = pattern(c.size);
    upload.sha256 = sha256_of(content);
    f.put(upload);
    write_file(f.spool_file(upload), content);
    f.start();
    uint64_t offset = 0;
    for (uint64_t length : c.chunks) {
      EXPECT_EQ(f.exchange(report(upload.id, TransferStatus::transferring, offset)).frames,
                chunk_lines(upload.id, offset, length));
      offset += length;
    }
    // The whole file reported: nothing more to stream.
    if (c.size > 0) {
      EXPECT_TRUE(
          f.exchange(report(upload.id, TransferStatus::transferring, c.size)).frames.empty());
    } else {
      // An empty file's chunk is in flight until the resend delay has passed.
      EXPECT_TRUE(f.exchange(report(upload.id, TransferStatus::transferring, 0)).frames.empty());
    }
    EXPECT_TRUE(f.exchange(report(upload.id, TransferStatus::completed, c.size)).frames.empty());
    EXPECT_EQ(f.stored(upload).status, TransferStatus::completed);
    EXPECT_FALSE(fs::exists(f.spool_file(upload)));
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

// A transfer row written by another path than the engine while a chunk streams
// (here the store itself, right before the second fragment leaves) stops the
// chunk at the next fragment, as a cancel through the API does.
TEST(EngineChunks, SenderSeesAnyWriteBetweenTwoFragments) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  EngineFixture f(fast_timing(10s, 60s));
  Transfer upload = make_transfer(1, Direction::outgoing, TransferStatus::awaiting_accept, kMiB);
  const std::string content = pattern(kMiB);
  upload.sha256 = sha256_of(content);
  f.put(upload);
  write_file(f.spool_file(upload), content);
  network::engine_seams().fragment_sent = [&](const std::string&, std::uint64_t offset) {
    if (offset != kFragment) return;
    Transfer cancelled = f.stored(upload);
    cancelled.status = TransferStatus::cancelled;
    f.state->store.save_transfer(cancelled);
  };
  f.start();
  const auto lines = chunk_lines(upload.id, 0, kMiB);
  EXPECT_EQ(f.exchange(report(upload.id, TransferStatus::transferring, 0)).frames,
            std::vector<std::string>(lines.begin(), lines.begin() + 2));
}

TEST(EngineChunks, ReceiverReportsEachChunkEndAndVerifiesTheWhole) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  for (const auto& c : kWire) {
    SCOPED_TRACE(c.size);
    EngineFixture f(fast_timing(10s, 60s));
    allow_large_files(f);
    const std::string content = pattern(c.size);
    Transfer incoming = make_transfer(1, Direction::incoming, TransferStatus::transferring, c.size);
    incoming.sha256 = sha256_of(content);
    f.put(incoming);
    write_file(f.spool_file(incoming), "");
    f.start();
    const auto first_flush = f.until_ack(f.marker());
    const protocol::Uuid id = *protocol::uuid_from_text(incoming.id);
    const std::string completed = describe(report(incoming.id, TransferStatus::completed, c.size));
    if (c.size == 0) {
      // Whole from the start: the first flush already has it checked; an empty
      // fragment then changes nothing and gets the final state, or nothing
      // while the check runs.
      ASSERT_TRUE(eventually_completed(f, incoming));
      const bool reported =
          std::find(first_flush.begin(), first_flush.end(), completed) != first_flush.end();
      ASSERT_TRUE(reported || flush_reports(f, completed));
      f.send(Frame{protocol::FrameData{id, 0, true, {}}});
      // Flushes may come in between: only the final state is ever sent back.
      std::vector<std::string> answers;
      for (const auto& line : f.until_ack(f.marker()))
        if (line != R"({"type":"ping"})") answers.push_back(line);
      ASSERT_FALSE(answers.empty());
      for (const auto& line : answers) EXPECT_EQ(line, completed);
      continue;
    }
    uint64_t offset = 0;
    for (uint64_t length : c.chunks) {
      for (uint64_t at = 0; at < length; at += kFragment) {
        const uint64_t n = std::min(kFragment, length - at);
        protocol::FrameData data{id, offset + at, at + n == length, {}};
        data.data.assign(content.begin() + static_cast<long>(offset + at),
                         content.begin() + static_cast<long>(offset + at + n));
        f.send(Frame{std::move(data)});
      }
      const auto answers = f.until_ack(f.marker());
      offset += length;
      if (offset < c.size) {
        // Every chunk end but the last is reported at once.
        EXPECT_EQ(answers, std::vector<std::string>{describe(
                               report(incoming.id, TransferStatus::transferring, offset))});
      } else {
        EXPECT_TRUE(answers.empty()) << "the whole file is checked, not reported at once";
      }
    }
    EXPECT_TRUE(flush_reports(f, completed));
    EXPECT_EQ(read_file(f.downloads() / (incoming.id + "-" + incoming.name)), content);
  }
}

// The check hashes what is durable in the partial file, read back from it,
// never the bytes as they arrived: a byte altered on disk before its chunk is
// synced fails the check, though every fragment on the wire was right.
TEST(EngineChunks, ReceiverChecksTheBytesOnDiskNotTheBytesReceived) {
  SeamsGuard seams;
  files::fault::Scope fault;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  EngineFixture f(fast_timing(10s, 60s));
  f.runtime.run(task([&]() -> asio::awaitable<void> {
    auto settings = co_await f.state->settings.write();
    settings->max_file_size = 1ull << 30;
  }));
  const uint64_t size = 2'500'000;
  const std::string content = pattern(size);
  Transfer incoming = make_transfer(1, Direction::incoming, TransferStatus::transferring, size);
  incoming.sha256 = sha256_of(content);
  f.put(incoming);
  const fs::path partial = f.spool_file(incoming);
  write_file(partial, "");
  files::fault::Rule alter{files::fault::Op::sync, incoming.id + ".part"};
  alter.action = [partial] {
    std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(5);
    const char byte = static_cast<char>(file.get() ^ 1);
    file.seekp(5);
    file.put(byte);
  };
  files::fault::arm(alter);
  f.start();
  f.until_ack(f.marker());
  const protocol::Uuid id = *protocol::uuid_from_text(incoming.id);
  for (uint64_t chunk = 0; chunk < size; chunk += kMiB) {
    const uint64_t end = std::min(chunk + kMiB, size);
    for (uint64_t at = chunk; at < end; at += kFragment) {
      const uint64_t n = std::min(kFragment, end - at);
      protocol::FrameData data{id, at, at + n == end, {}};
      data.data.assign(content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + n));
      f.send(Frame{std::move(data)});
    }
  }
  EXPECT_TRUE(flush_reports(f, describe(report(incoming.id, TransferStatus::failed, size))));
  EXPECT_EQ(f.stored(incoming).error, "SHA-256 mismatch");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(f.downloads() / (incoming.id + "-" + incoming.name)));
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

struct FaultCase {
  std::string name;
  TransferStatus status = TransferStatus::transferring;
  uint64_t size = 10 * kMiB;
  uint64_t durable = 0;  // the stored offset (and the partial file's length)
  std::string peer = kPeer;
  Direction direction = Direction::incoming;
  uint64_t offset = 0;  // the fragment's
  uint64_t length = kFragment;
  bool last = false;
  std::string error;  // the session's end, or empty
  std::vector<std::string> replies = {};
  int notices = 0;
  TransferStatus after = TransferStatus::transferring;
  std::string transfer_error = "";
  bool partial_left = true;
};

std::string line(TransferStatus status, uint64_t offset) {
  return describe(report(transfer_id(1), status, offset));
}

TEST(EngineChunks, ReceiverFaultsAsTheTableSays) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  const std::vector<FaultCase> cases = {
      {"stale fragment",
       TransferStatus::transferring,
       10 * kMiB,
       kMiB,
       kPeer,
       Direction::incoming,
       0,
       kFragment,
       false,
       "",
       {line(TransferStatus::transferring, kMiB)},
       0,
       TransferStatus::transferring,
       "",
       true},
      {"fragment skipping ahead",
       TransferStatus::transferring,
       10 * kMiB,
       0,
       kPeer,
       Direction::incoming,
       kFragment,
       kFragment,
       false,
       "",
       {line(TransferStatus::failed, 0)},
       1,
       TransferStatus::failed,
       "noncontiguous fragment",
       false},
      {"offer not accepted",
       TransferStatus::offered,
       10 * kMiB,
       0,
       kPeer,
       Direction::incoming,
       0,
       kFragment,
       false,
       "",
       {line(TransferStatus::failed, 0)},
       1,
       TransferStatus::failed,
       "transfer was not accepted",
       false},
      {"short logical chunk",
       TransferStatus::transferring,
       10 * kMiB,
       0,
       kPeer,
       Direction::incoming,
       0,
       kFragment,
       true,
       "",
       {line(TransferStatus::failed, 0)},
       1,
       TransferStatus::failed,
       "short logical chunk",
       false},
      {"empty fragment",
       TransferStatus::transferring,
       10 * kMiB,
       0,
       kPeer,
       Direction::incoming,
       0,
       0,
       false,
       "",
       {line(TransferStatus::failed, 0)},
       1,
       TransferStatus::failed,
       "empty fragment",
       false},
      {"fragment beyond the size",
       TransferStatus::transferring,
       100,
       0,
       kPeer,
       Direction::incoming,
       0,
       200,
       true,
       "",
       {line(TransferStatus::failed, 0)},
       1,
       TransferStatus::failed,
       "fragment exceeds transfer or chunk size",
       false},
      {"limit lowered",
       TransferStatus::paused,
       2000,
       0,
       kPeer,
       Direction::incoming,
       0,
       1000,
       false,
       "",
       {line(TransferStatus::rejected, 0)},
       1,
       TransferStatus::rejected,
       "file exceeds configured limit",
       false},
      {"fragment for a completed transfer",
       TransferStatus::completed,
       100,
       100,
       kPeer,
       Direction::incoming,
       100,
       0,
       true,
       "",
       {line(TransferStatus::completed, 100)},
       0,
       TransferStatus::completed,
       "",
       true},
      {"another peer's transfer", TransferStatus::transferring, 10 * kMiB, 0, kOtherPeer,
       Direction::incoming, 0, kFragment, false, "wrong transfer peer"},
      {"outgoing transfer", TransferStatus::transferring, 10 * kMiB, 0, kPeer, Direction::outgoing,
       0, kFragment, false, "file data targeted an outgoing transfer"},
      {"unknown transfer", TransferStatus::transferring, 0, 0, "", Direction::incoming, 0,
       kFragment, false, "transfer not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(fast_timing(10s, 60s));
    Transfer t = make_transfer(1, c.direction, c.status, c.size, c.peer);
    t.offset = c.durable;
    auto limit = [&](uint64_t bytes) {
      f.runtime.run(task([&]() -> asio::awaitable<void> {
        auto settings = co_await f.state->settings.write();
        settings->max_file_size = bytes;
      }));
    };
    limit(1ull << 30);
    if (!c.peer.empty()) {
      f.put(t);
      write_file(f.spool_file(t),
                 std::string(c.direction == Direction::outgoing ? c.size : c.durable, 'p'));
    }
    f.start();
    if (c.name == "limit lowered") {
      f.until_ack(f.marker());  // after the first flush, which would apply it first
      limit(1024);
    }
    protocol::FrameData data{*protocol::uuid_from_text(t.id), c.offset, c.last, {}};
    data.data.assign(c.length, 'q');
    const auto answer = f.exchange(Frame{std::move(data)});
    EXPECT_EQ(f.ended(c.error.empty() ? 0ms : 3000ms), c.error.empty() ? "running" : c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(answer.frames, c.replies);
    EXPECT_EQ(answer.notices, c.notices);
    const Transfer after = f.stored(t);
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(after.error.value_or(""), c.transfer_error);
    EXPECT_EQ(fs::exists(f.spool_file(t)), c.partial_left);
    if (c.partial_left) {
      EXPECT_EQ(fs::file_size(f.spool_file(t)), c.durable) << "nothing was written";
    }
  }
}

// Descriptors of this process open on `path`, also after its name was removed.
int open_on(const fs::path& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(path.string())) ++count;
  }
  return count;
}

// An accepted incoming transfer of 10 MiB, its partial file still empty, and
// the engine started.
Transfer start_receiving(EngineFixture& f) {
  allow_large_files(f);
  Transfer t = make_transfer(1, Direction::incoming, TransferStatus::transferring, 10 * kMiB);
  f.put(t);
  write_file(f.spool_file(t), "");
  f.start();
  return t;
}

// Sends the first `count` whole fragments of the transfer's first chunk, none
// of them its last: the first opens the partial file, the others are held.
// None is answered.
void hold_fragments(EngineFixture& f, const Transfer& t, uint64_t count) {
  const protocol::Uuid id = *protocol::uuid_from_text(t.id);
  for (uint64_t at = 0; at < count * kFragment; at += kFragment) {
    protocol::FrameData data{id, at, false, {}};
    data.data.assign(kFragment, 'q');
    EXPECT_TRUE(f.exchange(Frame{std::move(data)}).frames.empty()) << at;
  }
}

// A fragment refused in the middle of a chunk removes the partial file; the
// descriptor the chunk's first fragment opened must go with it, or the removed
// file's blocks stay allocated for the rest of the session.
TEST(EngineChunks, RefusedFragmentMidChunkClosesThePartialFile) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  EngineFixture f(fast_timing(10s, 60s));
  const Transfer t = start_receiving(f);
  const protocol::Uuid id = *protocol::uuid_from_text(t.id);
  protocol::FrameData good{id, 0, false, {}};
  good.data.assign(kFragment, 'q');
  EXPECT_TRUE(f.exchange(Frame{std::move(good)}).frames.empty());
  EXPECT_EQ(open_on(f.spool_file(t)), 1) << "held open across the chunk";

  protocol::FrameData short_last{id, kFragment, true, {}};
  short_last.data.assign(1000, 'q');
  EXPECT_EQ(f.exchange(Frame{std::move(short_last)}).frames,
            std::vector<std::string>{line(TransferStatus::failed, 0)});
  EXPECT_EQ(f.stored(t).error.value_or(""), "short logical chunk");
  EXPECT_FALSE(fs::exists(f.spool_file(t)));
  EXPECT_EQ(open_on(f.spool_file(t)), 0);
  EXPECT_EQ(f.ended(0ms), "running");
}

// Whatever ends an incoming transfer in the middle of a chunk lets go of what
// the session holds for it at once: the fragments held for the chunk's end and
// the partial file its first fragment opened. The peer need never send the
// rest of the chunk.
TEST(EngineChunks, WhateverEndsATransferMidChunkLetsGoOfTheChunk) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  const auto lower_limit = [](EngineFixture& f) {
    f.runtime.run(task([&]() -> asio::awaitable<void> {
      auto settings = co_await f.state->settings.write();
      settings->max_file_size = kMiB;
    }));
  };
  struct Case {
    std::string name;
    std::function<void(EngineFixture&, const Transfer&)> end;
    TransferStatus after;
  };
  const std::vector<Case> cases = {
      {"the user's cancel",
       [](EngineFixture& f, const Transfer& t) { EXPECT_EQ(f.act(t.id, "cancel"), std::nullopt); },
       TransferStatus::cancelled},
      {"a lowered limit at the next flush",
       [&](EngineFixture& f, const Transfer&) {
         lower_limit(f);
         EXPECT_TRUE(flush_reports(f, line(TransferStatus::rejected, 0)));
       },
       TransferStatus::rejected},
      {"a lowered limit at the peer's repeated offer",
       [&](EngineFixture& f, const Transfer& t) {
         lower_limit(f);
         const Control offer = Control::Offer{t.id, t.name, t.size, t.sha256, t.created_at, false};
         EXPECT_EQ(f.exchange(Frame{offer}).frames,
                   std::vector<std::string>{line(TransferStatus::rejected, 0)});
       },
       TransferStatus::rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(fast_timing(10s, 60s));
    const Transfer t = start_receiving(f);
    hold_fragments(f, t, 3);
    ASSERT_EQ(open_on(f.spool_file(t)), 1);
    c.end(f, t);
    EXPECT_EQ(f.stored(t).status, c.after);
    EXPECT_FALSE(fs::exists(f.spool_file(t)));
    EXPECT_EQ(open_on(f.spool_file(t)), 0);
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

// Between two fragments of a chunk, a transfer or trust row written by another
// path than the engine (here the store itself) reaches the next fragment's
// check: a check is reused only while no such row was written since.
TEST(EngineChunks, ReceiverSeesAnyWriteBetweenTwoFragments) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  struct Case {
    std::string name;
    std::function<void(EngineFixture&, Transfer)> write;
    std::vector<std::string> replies;
    std::string ended;
  };
  const std::vector<Case> cases = {
      {"transfer cancelled",
       [](EngineFixture& f, Transfer t) {
         t.status = TransferStatus::cancelled;
         f.state->store.save_transfer(t);
       },
       {line(TransferStatus::cancelled, 0)},
       "running"},
      {"trust revoked",
       [](EngineFixture& f, Transfer) {
         protocol::Trust trust = f.state->store.trusted(kPeer);
         trust.revoked = true;
         f.state->store.save_trust(trust);
       },
       {},
       "device is revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(fast_timing(10s, 60s));
    const Transfer t = start_receiving(f);
    hold_fragments(f, t, 2);
    c.write(f, t);
    protocol::FrameData next{*protocol::uuid_from_text(t.id), 2 * kFragment, false, {}};
    next.data.assign(kFragment, 'q');
    EXPECT_EQ(f.exchange(Frame{std::move(next)}).frames, c.replies);
    EXPECT_EQ(f.ended(c.ended == "running" ? 0ms : 3000ms), c.ended);
  }
}

// A chunk costs two writes: its first fragment's, and the chunk end's one write
// of every fragment held since and the last. Either failing fails the transfer
// with its error: every answer carries the durable offset from before the
// chunk, nothing of the chunk is synced or counted, the partial file goes and
// the session goes on.
TEST(EngineChunks, WriteErrorInAChunkFailsTheTransferAtTheDurableOffset) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  const std::string failed = line(TransferStatus::failed, kMiB);
  for (int nth : {0, 1, 2}) {
    SCOPED_TRACE(nth);
    files::fault::Scope fault;
    EngineFixture f(fast_timing(10s, 60s));
    allow_large_files(f);
    Transfer t = make_transfer(1, Direction::incoming, TransferStatus::transferring, 10 * kMiB);
    t.offset = kMiB;
    f.put(t);
    write_file(f.spool_file(t), std::string(kMiB, 'p'));
    f.start();
    f.until_ack(f.marker());  // the first flush's report and ping
    if (nth > 0) files::fault::arm({files::fault::Op::write, t.id + ".part", nth});
    files::fault::start_trace();
    const protocol::Uuid id = *protocol::uuid_from_text(t.id);
    for (uint64_t at = 0; at < kMiB; at += kFragment) {
      const uint64_t n = std::min(kFragment, kMiB - at);
      protocol::FrameData data{id, kMiB + at, at + n == kMiB, {}};
      data.data.assign(n, 'q');
      f.send(Frame{std::move(data)});
    }
    const auto answers = f.until_ack(f.marker());
    if (nth == 0) {
      // Unarmed: the count of writes the armed rounds fail one of.
      std::size_t writes = 0;
      for (const auto& event : files::fault::trace())
        writes += event.op == files::fault::Op::write && event.path.ends_with(".part");
      EXPECT_EQ(writes, 2u);
      EXPECT_EQ(answers, std::vector<std::string>{line(TransferStatus::transferring, 2 * kMiB)});
      EXPECT_EQ(f.stored(t).offset, 2 * kMiB);
      continue;
    }
    ASSERT_FALSE(answers.empty());
    for (const auto& answer : answers) EXPECT_EQ(answer, failed);
    const Transfer after = f.stored(t);
    EXPECT_EQ(after.status, TransferStatus::failed);
    EXPECT_EQ(after.offset, kMiB);
    EXPECT_EQ(after.error.value_or(""), tavorin::Error::io(EIO).message());
    for (const auto& event : files::fault::trace())
      EXPECT_FALSE(event.op == files::fault::Op::sync && event.path.ends_with(".part"));
    EXPECT_FALSE(fs::exists(f.spool_file(t)));
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

// A failed incoming transfer that the sender's retry reopens within the same
// session starts afresh: no receive position and no finished check of the
// failed round may stand in the way of the new one.
TEST(EngineChunks, RetriedOfferStartsAfreshWithinTheSession) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  struct Case {
    std::string name;
    bool whole_file_first;  // the failed round sent every fragment (with one byte changed)
    std::string error;
  };
  const Case cases[] = {
      {"fragment fault", false, "noncontiguous fragment"},
      {"SHA-256 mismatch", true, "SHA-256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(fast_timing(10s, 60s));
    allow_large_files(f);
    const std::string content = pattern(100'000);
    Transfer t =
        make_transfer(1, Direction::incoming, TransferStatus::transferring, content.size());
    t.sha256 = sha256_of(content);
    f.put(t);
    write_file(f.spool_file(t), "");
    f.start();
    const protocol::Uuid id = *protocol::uuid_from_text(t.id);
    auto fragment = [&](const std::string& from, uint64_t at, bool last) {
      const uint64_t n = last ? from.size() - at : kFragment;
      protocol::FrameData data{id, at, last, {}};
      data.data.assign(from.begin() + static_cast<long>(at),
                       from.begin() + static_cast<long>(at + n));
      return Frame{std::move(data)};
    };

    if (c.whole_file_first) {
      std::string flipped = content;
      flipped[70'000] ^= 1;
      f.exchange(fragment(flipped, 0, false));
      f.exchange(fragment(flipped, kFragment, true));
      for (int i = 0; i < 200 && f.stored(t).status != TransferStatus::failed; ++i)
        std::this_thread::sleep_for(10ms);
    } else {
      f.exchange(fragment(content, 0, false));
      f.exchange(fragment(content, 0, false));  // again: behind the receive position
    }
    ASSERT_EQ(f.stored(t).status, TransferStatus::failed);
    EXPECT_EQ(f.stored(t).error.value_or(""), c.error);

    const Control retry =
        Control::Offer{t.id, t.name, t.size, t.sha256, t.created_at, /*retry=*/true};
    // The failure woke the outbox, so a flush may land inside the exchange: its
    // ping and its report of the failed round are not the retry's answer.
    std::vector<std::string> answer = f.exchange(Frame{retry}).frames;
    std::erase_if(answer, [](const std::string& frame) {
      return frame == R"({"type":"ping"})" ||
             frame.find(R"("status":"failed")") != std::string::npos;
    });
    EXPECT_EQ(answer, std::vector<std::string>{line(TransferStatus::offered, 0)});
    ASSERT_EQ(f.act(t.id, "accept"), std::nullopt);
    f.send(fragment(content, 0, false));
    f.send(fragment(content, kFragment, true));
    EXPECT_TRUE(flush_reports(f, line(TransferStatus::completed, content.size())));
    EXPECT_EQ(read_file(f.downloads() / (t.id + "-" + t.name)), content);
    EXPECT_EQ(f.ended(0ms), "running");
  }
}

// A report repeated within the resend delay streams nothing; once the delay
// has passed, the chunk goes again. A lost snapshot fails the transfer.
TEST(EngineChunks, SenderResendsOnlyAfterTheDelayAndGivesUpOnALostSnapshot) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  EngineFixture f(fast_timing(10s, 60s));  // resend 300 ms
  Transfer upload = make_transfer(1, Direction::outgoing, TransferStatus::transferring, 2 * kMiB);
  f.put(upload);
  write_file(f.spool_file(upload), pattern(2 * kMiB));
  f.start();
  const auto at_zero = report(upload.id, TransferStatus::transferring, 0);
  EXPECT_EQ(f.exchange(at_zero).frames, chunk_lines(upload.id, 0, kMiB));
  EXPECT_TRUE(f.exchange(at_zero).frames.empty()) << "still in flight";
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(f.exchange(at_zero).frames, chunk_lines(upload.id, 0, kMiB));

  fs::remove(f.spool_file(upload));
  const auto answer = f.exchange(report(upload.id, TransferStatus::transferring, kMiB));
  EXPECT_EQ(answer.frames,
            std::vector<std::string>{describe(Frame{Control{Control::Cancel{upload.id}}})});
  EXPECT_EQ(answer.notices, 2) << "the accepted report's, then the failure's";
  const Transfer failed = f.stored(upload);
  EXPECT_EQ(failed.status, TransferStatus::failed);
  EXPECT_EQ(failed.failure_kind, protocol::TransferFailureKind::source_unavailable);
  EXPECT_EQ(f.ended(0ms), "running");
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// An empty file is whole at once and checked from the first flush on; fragments
// that arrive meanwhile are dropped unanswered, or two engines would bounce
// empty fragments and reports until the check ends.
TEST(EngineChunks, FragmentDuringTheCheckIsDroppedUnanswered) {
  SeamsGuard seams;
  network::engine_seams().first_branch = [] { return std::size_t{1}; };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  network::engine_seams().verify = [released](auto, auto, auto, auto) -> asio::awaitable<void> {
    while (released.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  EngineFixture f(fast_timing(10s, 60s));
  Transfer empty = make_transfer(1, Direction::incoming, TransferStatus::transferring, 0);
  empty.sha256 = sha256_of("");
  f.put(empty);
  write_file(f.spool_file(empty), "");
  f.start();
  f.until_ack(f.marker());  // the first flush, which starts the check
  const protocol::Uuid id = *protocol::uuid_from_text(empty.id);
  auto answer = f.exchange(Frame{protocol::FrameData{id, 0, true, {}}});
  EXPECT_TRUE(answer.frames.empty());
  EXPECT_EQ(answer.notices, 0);
  EXPECT_EQ(f.stored(empty).status, TransferStatus::transferring);
  release.set_value();
  EXPECT_EQ(f.ended(0ms), "running");
}

}  // namespace
}  // namespace engine_test
