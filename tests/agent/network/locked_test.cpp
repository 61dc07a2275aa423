// The database locked by another program (a backup tool, the sqlite3 shell
// inside BEGIN EXCLUSIVE) while a device sends chats: a chat that cannot be
// saved is never acknowledged, and the log says why at the default level,
// as it does for a full disk: one WARN for the refused writes, one INFO when
// writing works again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "support.hpp"

namespace network_test {
namespace {

using protocol::Control;

TEST(LockedDatabase, ARefusedChatIsAWarnAndTheFirstSaveAfterItAnInfo) {
  LogLines log{"tavorin_agent=info"};
  Agent::Options options("bravo");
  options.store.busy_wait = 50ms;
  Agent agent(options);
  const auto keys = transport::keypair();
  RawPeer raw(keys);
  trust(agent, raw.device(), raw.keys().public_key);
  ASSERT_FALSE(raw.dial(agent.port()));
  raw.establish();
  ASSERT_TRUE(eventually([&] { return agent.active_token(raw.id()).has_value(); }));

  auto locker = store::Database::open(agent.data_dir() / "tavorin.sqlite3");
  locker->execute("BEGIN EXCLUSIVE");
  const std::string id = protocol::new_uuid();
  raw.send(Control{Control::Chat{id, "hello", 1'700'000'000'000}});
  EXPECT_FALSE(raw.acknowledged(id, 2s));
  EXPECT_TRUE(eventually([&] {
    return !log.matching({"WARN", "history could not be saved", "database is locked"}).empty();
  }));
  EXPECT_THROW(agent.store().message(id), tavorin::Error);

  locker->execute("ROLLBACK");
  RawPeer again(keys);
  ASSERT_FALSE(again.dial(agent.port()));
  again.establish();
  again.send(Control{Control::Chat{id, "hello", 1'700'000'000'000}});
  EXPECT_TRUE(again.acknowledged(id));
  EXPECT_EQ(agent.store().message(id).body, "hello");
  EXPECT_TRUE(eventually([&] {
    return log.matching({"INFO", "history can be saved again"}).size() == 1;
  }));
  log.stop();
  EXPECT_EQ(log.matching({"WARN", "history could not be saved"}).size(), 1u);
}

}  // namespace
}  // namespace network_test
