// Small filesystems that fill while a file arrives. The database's: the
// session ends, its teardown cannot save the transfer's pause, yet cuts the
// partial file back to the durable offset at once, and saves the pause as
// soon as space is back; the log says both at the default level: one WARN
// for the refused writes, one INFO when writing works again. The download
// folder's: the verified file waits in the spool until it can be published.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "files/support.hpp"
#include "protocol/records.hpp"
#include "protocol/uuid.hpp"
#include "support.hpp"
#include "support/small_fs.hpp"

namespace network_test {
namespace {

namespace fs = std::filesystem;
using protocol::TransferStatus;

constexpr std::uint64_t kMiB = 1 << 20;

struct FullDisk : ::testing::Test {
  // The database alone on one small filesystem; the spool on another, so
  // that cutting the partial file back frees nothing for the database.
  static Agent::Options options(const fs::path& data_dir) {
    Agent::Options o("bravo");
    o.data_dir = data_dir;
    o.timing.settle_retry = 100ms;
    return o;
  }

  // An accepted incoming transfer of the raw peer, one chunk durable.
  protocol::Transfer receiving(Agent& agent, const RawPeer& raw) {
    protocol::Transfer t;
    t.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    t.peer_id = raw.id();
    t.direction = protocol::Direction::incoming;
    t.name = "film.mkv";
    t.size = 3 * kMiB;
    t.sha256 = std::string(64, 'c');
    t.offset = kMiB;
    t.status = TransferStatus::transferring;
    t.created_at = 1'700'000'000'000;
    agent.store().reserve(t);
    std::ofstream(partial(agent, t), std::ios::binary) << std::string(kMiB, 'd');
    return t;
  }
  static fs::path partial(Agent& agent, const protocol::Transfer& t) {
    return agent.data_dir() / "spool" / (t.id + ".part");
  }
  static std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }
  // The first fragment of the next chunk: written to the partial file at once.
  static void send_fragment(RawPeer& raw, const protocol::Transfer& t) {
    raw.send(protocol::Frame{protocol::FrameData{*protocol::uuid_from_text(t.id), t.offset, false,
                                                 std::vector<uint8_t>(61'440, 'e')}});
  }

  TempDir dir{"tavorin-full"};
  LogLines log{"tavorin_agent=info"};
};

TEST_F(FullDisk, TeardownCutsThePartialAtOnceAndSavesThePauseWhenSpaceIsBack) {
  TAVORIN_SMALL_FS(data, dir.path() / "data", 2 * kMiB);
  TAVORIN_SMALL_FS(spool, dir.path() / "data" / "spool", 8 * kMiB);
  Agent agent(options(data.path()));
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  const protocol::Transfer t = receiving(agent, raw);
  ASSERT_FALSE(raw.dial(agent.port()));
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
  send_fragment(raw, t);
  ASSERT_TRUE(eventually([&] { return size_of(partial(agent, t)) > kMiB; }));

  data.fill();
  raw.close();
  ASSERT_TRUE(eventually([&] { return !agent.active_token(raw.id()); }));
  // Nothing can be saved, yet the unacknowledged bytes are gone already.
  EXPECT_TRUE(eventually([&] { return size_of(partial(agent, t)) == kMiB; }));
  ASSERT_TRUE(eventually([&] {
    return !log.matching({"WARN", "history could not be saved", "database or disk is full"})
                .empty();
  }));
  EXPECT_EQ(agent.store().transfer(t.id).status, TransferStatus::transferring);
  // The retries keep failing meanwhile, and are summed into that one line.
  const auto writes = agent.store().writes(store::Table::transfers);
  EXPECT_TRUE(
      eventually([&] { return agent.store().writes(store::Table::transfers) >= writes + 3; }));
  EXPECT_EQ(agent.store().transfer(t.id).status, TransferStatus::transferring);

  data.give_back();
  EXPECT_TRUE(
      eventually([&] { return agent.store().transfer(t.id).status == TransferStatus::paused; }));
  EXPECT_EQ(agent.store().transfer(t.id).offset, kMiB);
  EXPECT_EQ(size_of(partial(agent, t)), kMiB);
  EXPECT_TRUE(eventually([&] {
    return agent.state().unsettled.with_read([](const auto& set) { return set.empty(); });
  }));
  EXPECT_TRUE(eventually([&] {
    return log.matching({"INFO", "history can be saved again"}).size() == 1;
  }));
  // The log's end writes whatever is pending: nothing about the outage is.
  log.stop();
  const auto warnings = log.matching({"WARN", "history could not be saved"});
  ASSERT_EQ(warnings.size(), 1u) << "one line a minute, none after the outage ended";
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("refused=1"));
  const auto back = log.matching({"INFO", "history can be saved again"});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_GE(std::stoull(back[0].substr(back[0].find("refused=") + 8)), 3u)
      << "the refusals after the WARN: " << back[0];
}

// A disk that fills again within the minute says nothing new: its refusals
// wait for the next WARN, and the INFO answers a WARN only.
TEST_F(FullDisk, AnOutageWithinTheMinuteIsCountedInTheNextLine) {
  TAVORIN_SMALL_FS(data, dir.path() / "data", 2 * kMiB);
  Agent agent(options(data.path()));
  int n = 0;
  auto write = [&] {
    try {
      agent.store().put_json("filler-" + std::to_string(++n), "\"" + std::string(4000, 'x') + "\"");
      return true;
    } catch (const tavorin::Error&) {
      return false;
    }
  };
  auto outage = [&] {
    data.fill();
    for (int i = 0; i < 100 && write(); ++i) {
    }
    EXPECT_FALSE(write());
    data.give_back();
    EXPECT_TRUE(write());
  };
  outage();
  EXPECT_TRUE(eventually([&] {
    return log.matching({"INFO", "history can be saved again", "refused=1"}).size() == 1;
  }));
  outage();
  log.stop();
  EXPECT_EQ(log.matching({"WARN", "history could not be saved"}).size(), 1u);
  EXPECT_EQ(log.matching({"INFO", "history can be saved again"}).size(), 1u);
}

// A session of the device that comes back while the disk is still full owns
// the transfer again: the retry leaves it alone once space is back.
TEST_F(FullDisk, ANewSessionTakesTheUnsavedWorkOver) {
  TAVORIN_SMALL_FS(data, dir.path() / "data", 2 * kMiB);
  TAVORIN_SMALL_FS(spool, dir.path() / "data" / "spool", 8 * kMiB);
  Agent agent(options(data.path()));
  const auto keys = transport::keypair();
  RawPeer raw(keys);
  trust(agent, raw.device(), raw.keys().public_key);
  const protocol::Transfer t = receiving(agent, raw);
  ASSERT_FALSE(raw.dial(agent.port()));
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));

  data.fill();
  raw.close();
  ASSERT_TRUE(eventually([&] {
    return agent.state().unsettled.with_read(
        [&](const auto& set) { return set.contains(raw.id()); });
  }));
  RawPeer again(keys);
  ASSERT_FALSE(again.dial(agent.port()));
  again.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()) == again.token(); }));
  EXPECT_TRUE(eventually([&] {
    return agent.state().unsettled.with_read([](const auto& set) { return set.empty(); });
  }));
  data.give_back();
  send_fragment(again, t);
  ASSERT_TRUE(eventually([&] { return size_of(partial(agent, t)) > kMiB; }));
  EXPECT_EQ(agent.store().transfer(t.id).status, TransferStatus::transferring);
}

// The download folder on a full filesystem of its own: a received file,
// verified, cannot be copied there. It stays in the spool, its transfer paused
// at the full offset with the reason; a retry while the folder is still full
// answers that reason, and one after space came back publishes it, and the
// sender hears of the completion. Earlier releases failed the transfer and
// deleted the file, and the sender had to start again from nothing.
TEST_F(FullDisk, AVerifiedFileWaitsForRoomInTheDownloadFolder) {
  const fs::path data_dir = dir.path() / "data";
  TAVORIN_SMALL_FS(downloads, data_dir / "downloads", 256 * 1024);
  Agent agent(options(data_dir));
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);

  std::string content(100'000, 'x');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const protocol::Transfer t = seed_accepted(agent, raw.id(), content);
  downloads.fill();

  ASSERT_FALSE(raw.dial(agent.port()));
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
  const auto id = *protocol::uuid_from_text(t.id);
  const std::size_t first = protocol::Frame::kMaxPayload;
  raw.send(protocol::Frame{protocol::FrameData{
      id, 0, false, std::vector<uint8_t>(content.begin(), content.begin() + first)}});
  raw.send(protocol::Frame{protocol::FrameData{
      id, first, true, std::vector<uint8_t>(content.begin() + first, content.end())}});

  const std::string kept =
      "received file kept but not yet published: No space left on device (os error 28)";
  ASSERT_TRUE(eventually([&] { return agent.store().transfer(t.id).error == kept; }))
      << protocol::to_json(agent.store().transfer(t.id));
  auto stored = agent.store().transfer(t.id);
  EXPECT_EQ(stored.status, TransferStatus::paused);
  EXPECT_EQ(stored.offset, t.size);
  EXPECT_EQ(size_of(partial(agent, t)), t.size);
  std::vector<std::string> in_folder;
  for (const auto& entry : fs::directory_iterator(downloads.path()))
    in_folder.push_back(entry.path().filename().string());
  EXPECT_EQ(in_folder, std::vector<std::string>{".filler"}) << "no copy or draft left";

  auto retry = [&] { return act(agent, t.id, "retry"); };
  EXPECT_EQ(retry(), kept);
  EXPECT_EQ(agent.store().transfer(t.id).status, TransferStatus::paused);
  EXPECT_EQ(size_of(partial(agent, t)), t.size);

  downloads.give_back();
  EXPECT_EQ(retry(), std::nullopt);
  stored = agent.store().transfer(t.id);
  EXPECT_EQ(stored.status, TransferStatus::completed);
  EXPECT_EQ(stored.error, std::nullopt);
  std::ifstream in(downloads.path() / (t.id + "-" + t.name), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content) << "published whole";
  EXPECT_FALSE(fs::exists(partial(agent, t)));

  bool told = false;
  for (const auto until = Clock::now() + 5s; !told && Clock::now() < until;) {
    const auto got = raw.receive(500ms);
    const auto* control = got.frame ? std::get_if<protocol::Control>(&*got.frame) : nullptr;
    const auto* report = control ? std::get_if<protocol::Control::TransferState>(control) : nullptr;
    told = report && report->id == t.id && report->status == TransferStatus::completed &&
           report->offset == t.size;
  }
  EXPECT_TRUE(told) << "the sender hears of the completion";
}

}  // namespace
}  // namespace network_test
