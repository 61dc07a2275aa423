// Two in-process agents paired directly, their engines talking over loopback:
// messages and files arrive once and whole, also across a broken link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/network/engine.hpp"
#include "files/support.hpp"
#include "protocol/uuid.hpp"
#include "support.hpp"

namespace network_test {
namespace {

using protocol::Direction;
using protocol::Message;
using protocol::MessageStatus;
using protocol::Transfer;
using protocol::TransferStatus;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kFragment = 61'440;

Message outgoing(int n, const std::string& peer, MessageStatus status) {
  return Message{"30000000-0000-4000-8000-00000000000" + std::to_string(n),
                 peer,
                 Direction::outgoing,
                 "message " + std::to_string(n),
                 1'700'000'000'000 + n,
                 status};
}

bool connected(Agent& a, Agent& b) {
  return a.active_token(b.id()) && b.active_token(a.id()) &&
         a.active_token(b.id()) == b.active_token(a.id());
}

void connect(Agent& a, Agent& b) {
  a.observe(b.id(), {"127.0.0.1"}, b.port());
  a.dial_detached(b.id());
  ASSERT_TRUE(eventually([&] { return connected(a, b); }));
}

// Ends A's registered session as a replacing one would; its teardown runs.
// The dial that made it ends a moment after the teardown: until then a new
// dial of B is refused as "already in progress".
void cut(Agent& a, Agent& b) {
  a.state().active.with_lock([&](auto& map) { map.at(b.id()).close.send(true); });
  ASSERT_TRUE(eventually([&] { return !a.active_token(b.id()) && !b.active_token(a.id()); }));
  ASSERT_TRUE(eventually([&] {
    return !a.state().dialing.with_read([&](const auto& map) { return map.contains(b.id()); });
  }));
}

std::optional<Message> find(Agent& agent, const std::string& peer, const std::string& id) {
  for (const auto& m : agent.store().messages(peer))
    if (m.id == id) return m;
  return std::nullopt;
}

// Holds a sending engine right before the fragment at `at` leaves, until the
// test has done what must happen while the chunk is under way; records every
// fragment offset sent. Made before the agents, so it outlives their engines.
class StreamHold {
 public:
  explicit StreamHold(std::uint64_t at) : at_(at) {
    network::engine_seams().fragment_sent = [this](const std::string&, std::uint64_t offset) {
      std::unique_lock lock(mutex_);
      sent_.push_back(offset);
      if (offset != at_) return;
      held_ = true;
      changed_.notify_all();
      // Bounded: a failed test must not leave an engine its agent waits for.
      changed_.wait_for(lock, 10s, [&] { return released_; });
    };
  }
  ~StreamHold() {
    release();
    network::engine_seams() = {};
  }
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;

  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Fragments sent with an offset in [from, to).
  std::size_t sent_within(std::uint64_t from, std::uint64_t to) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sent_.begin(), sent_.end(), [&](auto o) { return o >= from && o < to; }));
  }

 private:
  const std::uint64_t at_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> sent_;
  bool held_ = false;
  bool released_ = false;
};

boost::asio::awaitable<void> lower_limit(state::State& state, std::uint64_t bytes) {
  auto settings = co_await state.settings.write();
  settings->max_file_size = bytes;
}

TransferStatus status_of(Agent& agent, const std::string& id) {
  return agent.store().transfer(id).status;
}

// A file of a little over three chunks, offered by A, accepted on B and streamed
// until the hold stops A's engine at the third fragment of the second chunk.
class HeldInSecondChunk : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_directly(a, b);
    upload = seed_upload(a, b, "atlas.pdf", files::test::pattern(3 * kMiB + 10));
    connect(a, b);
    ASSERT_TRUE(eventually([&] { return b.store().transfer_exists(upload.id); }));
    b.run(b.state().transfer_action(upload.id, "accept"));
    ASSERT_TRUE(hold.wait_held());
  }
  std::filesystem::path snapshot() { return a.data_dir() / "spool" / (upload.id + ".send"); }
  std::filesystem::path partial() { return b.data_dir() / "spool" / (upload.id + ".part"); }

  StreamHold hold{kMiB + 2 * kFragment};  // first: outlives the engines
  Agent a{"alpha"};
  Agent b{"bravo"};
  Transfer upload;
};

TEST(EngineAgents, MessagesArriveOnceAlsoAcrossABrokenLink) {
  Agent a("alpha");
  Agent b("bravo");
  pair_directly(a, b);
  const Message pending = outgoing(1, b.id(), MessageStatus::pending);
  const Message sending = outgoing(2, b.id(), MessageStatus::sending);
  const Message sent = outgoing(3, b.id(), MessageStatus::sent);
  for (const auto& m : {pending, sending, sent}) a.store().insert_message(m);

  connect(a, b);
  for (const auto* m : {&pending, &sending}) {
    ASSERT_TRUE(eventually([&] {
      auto mine = find(a, b.id(), m->id);
      return mine && mine->status == MessageStatus::sent;
    })) << m->id;
    auto theirs = find(b, a.id(), m->id);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->direction, Direction::incoming);
    EXPECT_EQ(theirs->body, m->body);
    EXPECT_EQ(theirs->status, MessageStatus::sent);
  }
  EXPECT_FALSE(find(b, a.id(), sent.id)) << "a sent message is not sent again";
  EXPECT_EQ(b.store().messages(a.id()).size(), 2u);

  // Written while the link goes down: whether or not it left, it goes again.
  const Message late = outgoing(4, b.id(), MessageStatus::pending);
  a.store().insert_message(late);
  cut(a, b);
  const auto after_cut = find(a, b.id(), late.id);
  ASSERT_TRUE(after_cut);
  EXPECT_NE(after_cut->status, MessageStatus::sending) << "the teardown puts it back";
  connect(a, b);
  ASSERT_TRUE(eventually([&] { return find(a, b.id(), late.id)->status == MessageStatus::sent; }));
  EXPECT_EQ(b.store().messages(a.id()).size(), 3u);
}

TEST(EngineAgents, FileArrivesWholeAndVerified) {
  Agent a("alpha");
  Agent b("bravo");
  pair_directly(a, b);
  const std::string content = files::test::pattern(2'500'000);
  const Transfer upload = seed_upload(a, b, "holiday.jpg", content);

  connect(a, b);
  ASSERT_TRUE(eventually([&] { return b.store().transfer_exists(upload.id); }));
  EXPECT_EQ(b.store().transfer(upload.id).status, TransferStatus::offered);
  b.run(b.state().transfer_action(upload.id, "accept"));

  ASSERT_TRUE(eventually(
      [&] { return a.store().transfer(upload.id).status == TransferStatus::completed; }, 10s));
  const Transfer received = b.store().transfer(upload.id);
  EXPECT_EQ(received.status, TransferStatus::completed);
  EXPECT_EQ(received.offset, content.size());
  EXPECT_EQ(files::test::read_file(b.data_dir() / "downloads" / (upload.id + "-holiday.jpg")),
            content);
  EXPECT_FALSE(std::filesystem::exists(a.data_dir() / "spool" / (upload.id + ".send")));
  EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "spool" / (upload.id + ".part")));
}

// A final report goes once per session: one lost with its session (here read
// by a stand-in with the sender's key that then hangs up) comes again with the
// first flush of the next, and the sender completes.
TEST(EngineAgents, FinalReportLostWithItsSessionComesWithTheNext) {
  const transport::KeyPair alpha_keys = transport::keypair();
  Agent a(Agent::Options("alpha", alpha_keys));
  Agent b("bravo");
  pair_directly(a, b);
  const std::string content = "the whole file";
  Transfer upload = seed_upload(a, b, "note.txt", content);
  upload.status = TransferStatus::transferring;
  upload.offset = upload.size;  // every chunk acknowledged, the check under way
  a.store().save_transfer(upload);
  Transfer received = upload;
  received.direction = Direction::incoming;
  received.peer_id = a.id();
  received.status = TransferStatus::completed;
  b.store().reserve(received);

  RawPeer stand_in(alpha_keys);
  ASSERT_EQ(stand_in.dial(b.port()), std::nullopt);
  stand_in.establish();
  bool reported = false;
  for (int i = 0; i < 20 && !reported; ++i) {
    const auto got = stand_in.receive(1s);
    if (!got.frame) break;
    const auto* control = std::get_if<protocol::Control>(&*got.frame);
    const auto* report = control ? std::get_if<protocol::Control::TransferState>(control) : nullptr;
    reported = report && report->id == upload.id && report->status == TransferStatus::completed;
  }
  ASSERT_TRUE(reported);
  stand_in.close();
  ASSERT_TRUE(eventually([&] { return !b.active_token(a.id()); }));

  connect(a, b);
  ASSERT_TRUE(eventually(
      [&] { return a.store().transfer(upload.id).status == TransferStatus::completed; }));
  // The snapshot goes right after the completion is stored.
  EXPECT_TRUE(eventually(
      [&] { return !std::filesystem::exists(a.data_dir() / "spool" / (upload.id + ".send")); }));
}

// A paired peer that reconnects again and again and answers every offer makes
// the sender start streaming each waiting upload in each session: the log
// says so once, then sums the starts per peer, whatever the number of sessions.
TEST(EngineAgents, StreamStartsOfAReconnectingPeerAreSummed) {
  LogLines log;
  const transport::KeyPair bravo_keys = transport::keypair();
  Agent::Options options("alpha");
  options.timing.stream_log = 1h;
  Agent a(options);
  Agent b(Agent::Options("bravo", bravo_keys));
  pair_directly(a, b);
  constexpr int kUploads = 4, kSessions = 5;
  std::set<std::string> uploads;
  for (int i = 0; i < kUploads; ++i)
    uploads.insert(seed_upload(a, b, "wait.txt", "waiting " + std::to_string(i)).id);

  for (int session = 0; session < kSessions; ++session) {
    SCOPED_TRACE(session);
    RawPeer stand_in(bravo_keys);
    ASSERT_EQ(stand_in.dial(a.port()), std::nullopt);
    stand_in.establish();
    std::set<std::string> streamed;
    for (int i = 0; i < 100 && streamed.size() < uploads.size(); ++i) {
      const auto got = stand_in.receive(1s);
      ASSERT_TRUE(got.frame) << got.error.value_or("timed out");
      if (const auto* data = std::get_if<protocol::FrameData>(&*got.frame)) {
        streamed.insert(protocol::uuid_to_text(data->id));
        continue;
      }
      // Every offer and state of a waiting upload is answered: accepted, at 0.
      const auto& control = std::get<protocol::Control>(*got.frame);
      std::string id;
      if (const auto* offer = std::get_if<protocol::Control::Offer>(&control)) id = offer->id;
      if (const auto* state = std::get_if<protocol::Control::TransferState>(&control))
        id = state->id;
      if (uploads.contains(id))
        stand_in.send(protocol::Control{
            protocol::Control::TransferState{id, TransferStatus::transferring, 0}});
    }
    ASSERT_EQ(streamed, uploads);
    stand_in.close();
    ASSERT_TRUE(eventually([&] { return !a.active_token(b.id()); }));
  }
  a.stop();
  log.stop();
  const auto lines = log.matching({" INFO tavorin_agent::network: transfer stream starting"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::HasSubstr(" peer_id=" + b.id() + " transfer_id="));
  EXPECT_THAT(lines[0], testing::EndsWith(" offset=0 streams=1\n"));
  EXPECT_THAT(lines[1],
              testing::EndsWith(" streams=" + std::to_string(kUploads * kSessions - 1) + "\n"));
}

// The sender's user cancels while the second chunk streams: the fragment under
// way leaves, none after it; the sender's Cancel then cancels the receiver's
// side, whose partial file goes.
TEST_F(HeldInSecondChunk, CancelOnTheSenderStopsTheChunkAndCancelsTheReceiver) {
  a.run(a.state().transfer_action(upload.id, "cancel"));
  EXPECT_FALSE(std::filesystem::exists(snapshot()));
  hold.release();

  ASSERT_TRUE(eventually([&] { return status_of(b, upload.id) == TransferStatus::cancelled; }));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(partial()); }));
  EXPECT_EQ(status_of(a, upload.id), TransferStatus::cancelled);
  EXPECT_EQ(b.store().transfer(upload.id).offset, kMiB) << "the second chunk never ended";
  EXPECT_EQ(hold.sent_within(kMiB, 2 * kMiB), 3u) << "stopped at the next fragment";
  EXPECT_EQ(hold.sent_within(2 * kMiB, 4 * kMiB), 0u);
  EXPECT_TRUE(a.active_token(b.id())) << "the session goes on";
}

// The receiver's limit drops below the file's size while the second chunk is
// under way: its next fragment rejects the transfer, the partial file goes, and
// the sender, told rejected, ends rejected too.
TEST_F(HeldInSecondChunk, LimitLoweredOnTheReceiverRejectsAtTheNextFragment) {
  b.run(lower_limit(b.state(), kMiB));
  hold.release();

  ASSERT_TRUE(eventually([&] { return status_of(a, upload.id) == TransferStatus::rejected; }));
  const Transfer received = b.store().transfer(upload.id);
  EXPECT_EQ(received.status, TransferStatus::rejected);
  EXPECT_EQ(received.error.value_or(""), "file exceeds configured limit");
  EXPECT_EQ(received.offset, kMiB) << "rejected within the second chunk";
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "downloads" / (upload.id + "-atlas.pdf")));
  EXPECT_TRUE(b.active_token(a.id())) << "the session goes on";
}

}  // namespace
}  // namespace network_test
