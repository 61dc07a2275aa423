// A download folder that is not there while a peer sends a file: a link to a
// disk that is not mounted, or the default folder deleted. Chats go on; a
// received file is verified and waits, kept, until the folder is back (the
// default folder is made again at once), and the log says which folder and why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "files/support.hpp"
#include "protocol/records.hpp"
#include "protocol/uuid.hpp"
#include "support.hpp"

namespace network_test {
namespace {

namespace fs = std::filesystem;
using protocol::TransferStatus;

struct DownloadFolder : ::testing::Test {
  // A session of the raw peer that sends a chat, then the whole file.
  void send_chat_and_file(Agent& agent, RawPeer& raw, const protocol::Transfer& t) {
    ASSERT_FALSE(raw.dial(agent.port()));
    raw.establish();
    ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));
    raw.send(protocol::Control{
        protocol::Control::Chat{"7d444840-9dc0-41d1-b245-5ffdce74fad2", "hello", 1}});
    raw.send(
        protocol::Frame{protocol::FrameData{*protocol::uuid_from_text(t.id), 0, true,
                                            std::vector<uint8_t>(content.begin(), content.end())}});
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  const std::string content = files::test::pattern(50'000);
  TempDir dir{"tavorin-downloads"};
  LogLines log{"tavorin_agent=info"};
};

// The default folder is a link to a disk that is not mounted: the chat is
// stored, the verified file waits in the spool with the folder named in its
// error and in a WARN, a retry while the disk is away answers that error, and
// one after it is back publishes the file there. Nothing is made behind the
// link meanwhile.
TEST_F(DownloadFolder, AFileWaitsForADiskNotMountedAndARetryPublishesIt) {
  Agent agent("bravo");
  const fs::path downloads = agent.data_dir() / "downloads";
  const fs::path usb = dir.path() / "usb" / "Downloads";
  fs::remove(downloads);
  fs::create_directory_symlink(usb, downloads);
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  const protocol::Transfer t = seed_accepted(agent, raw.id(), content);
  send_chat_and_file(agent, raw, t);

  const std::string kept = "received file kept but not yet published: download folder " +
                           downloads.string() + " is a link to " + usb.string() +
                           ", which is missing";
  ASSERT_TRUE(eventually([&] { return agent.store().transfer(t.id).error == kept; }))
      << protocol::to_json(agent.store().transfer(t.id));
  EXPECT_EQ(agent.store().transfer(t.id).status, TransferStatus::paused);
  EXPECT_EQ(agent.store().transfer(t.id).offset, t.size);
  EXPECT_EQ(read(agent.data_dir() / "spool" / (t.id + ".part")), content) << "kept whole";
  ASSERT_EQ(agent.store().messages(raw.id()).size(), 1u);
  EXPECT_EQ(agent.store().messages(raw.id())[0].body, "hello");
  // The line is written after the record is saved.
  const std::string folder = "folder=" + downloads.string();
  const auto waiting = [&] {
    return log.matching(
        {"WARN tavorin_agent::files: received file kept but not yet published", folder, "kept=1"});
  };
  EXPECT_TRUE(eventually([&] { return !waiting().empty(); }));
  EXPECT_THAT(waiting(), ::testing::SizeIs(1));

  auto retry = [&] { return act(agent, t.id, "retry"); };
  EXPECT_EQ(retry(), kept);
  EXPECT_FALSE(fs::exists(usb.parent_path())) << "nothing made behind the link";

  fs::create_directories(usb);
  EXPECT_EQ(retry(), std::nullopt);
  const auto stored = agent.store().transfer(t.id);
  EXPECT_EQ(stored.status, TransferStatus::completed);
  EXPECT_EQ(stored.error, std::nullopt);
  EXPECT_EQ(read(usb / (t.id + "-" + t.name)), content);
}

// The default folder deleted while the agent runs: the next file makes it again.
TEST_F(DownloadFolder, ADeletedDefaultFolderIsMadeAgainForTheNextFile) {
  Agent agent("bravo");
  const fs::path downloads = agent.data_dir() / "downloads";
  fs::remove(downloads);
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  const protocol::Transfer t = seed_accepted(agent, raw.id(), content);
  send_chat_and_file(agent, raw, t);

  ASSERT_TRUE(eventually([&] {
    return agent.store().transfer(t.id).status == TransferStatus::completed;
  })) << protocol::to_json(agent.store().transfer(t.id));
  EXPECT_EQ(read(downloads / (t.id + "-" + t.name)), content);
  EXPECT_THAT(log.matching({"INFO tavorin_agent::files: download folder made again",
                            "folder=" + downloads.string()}),
              ::testing::SizeIs(1));
}

}  // namespace
}  // namespace network_test
