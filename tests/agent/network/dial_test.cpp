/*
 * Tests dialling a peer and the reconnect loop against real loopback sockets. `dial` returns an
 * error text (or nothing on success), and `dial_detached` runs a dial in the background. Each dial
 * holds a guard entry in `state().dialing` for its device id while it runs, and a second dial of
 * that id is refused while the entry stays. `start_reconnect` dials on each tick only devices that
 * are paired, observed, not revoked and neither in session nor being dialled. A trust table it
 * cannot read makes it skip ticks.
 */
#include "agent/network/dial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/support.hpp"
#include "store/database.hpp"

namespace network_test {
namespace {

TEST(Dial, TriesAddressesInOrderAndReportsTheLast) {
  Agent::Options options("bravo");
  options.address = "127.0.0.3";
  Agent b(options);
  Agent a("alpha");
  pair_directly(a, b);
  // Rows whose addresses are all refused still name the bystander's port, so the final check shows
  // that none of them got through to it.
  RawPeer bystander;
  const uint16_t bystander_port = bystander.listen();
  // A listener whose port never answers, used for the timed-out row.
  FullBacklog full;

  // Reached on the second address; the first refuses.
  a.observe(b.id(), {"127.0.0.2", "127.0.0.3"}, b.port());
  a.dial_detached(b.id());
  ASSERT_TRUE(eventually([&] { return a.active_token(b.id()).has_value(); }));
  // Each end registers on its own after the Ready exchange.
  EXPECT_TRUE(eventually([&] { return a.active_token(b.id()) == b.active_token(a.id()); }));

  struct Row {
    const char* what;
    std::optional<std::vector<std::string>> addresses;  // nothing: not observed
    uint16_t port;
    const char* error;
  };
  const Row table[] = {
      {"both refuse", std::vector<std::string>{"127.0.0.2", "127.0.0.4"}, b.port(),
       "Connection refused (os error 111)"},
      {"unspecified first", std::vector<std::string>{"0.0.0.0", "127.0.0.1"}, bystander_port,
       "only local network addresses are allowed"},
      {"mapped loopback", std::vector<std::string>{"::ffff:127.0.0.1"}, bystander_port,
       "only local network addresses are allowed"},
      {"no addresses", std::vector<std::string>{}, bystander_port, "device has no addresses"},
      {"not observed", std::nullopt, 0, "device address is unavailable"},
      {"unparsable", std::vector<std::string>{"127.0.0.1:80"}, bystander_port,
       "invalid IP address syntax"},
      {"no answer", std::vector<std::string>{"127.0.0.1"}, full.port(), "connection timed out"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // A fresh key pair gives each row an id with no observation, guard entry or session left by an
    // earlier row.
    const std::string id = transport::device_id(transport::keypair().public_key);
    // The "not observed" row skips this, so the dial finds no address at all.
    if (row.addresses) a.observe(id, *row.addresses, row.port);
    EXPECT_EQ(a.dial(id), row.error);
    // Without this cleanup on failure, every later dial of the same id would be refused as already
    // in progress.
    EXPECT_FALSE(a.state().dialing.with_read([&](const auto& m) { return m.contains(id); }))
        << "the dial removed its guard entry";
  }
  EXPECT_FALSE(bystander.accept(200ms)) << "a refused address list reaches nobody";
}

TEST(Dial, OneDialPerDeviceAtATime) {
  Agent a;
  FullBacklog full;
  const std::string id = transport::device_id(transport::keypair().public_key);
  // The unanswering port keeps the first dial running until it times out, long enough for the
  // second dial to meet its guard entry.
  a.observe(id, {"127.0.0.1"}, full.port());
  a.dial_detached(id);
  auto dialling = [&] {
    return a.state().dialing.with_read([&](const auto& m) { return m.contains(id); });
  };
  ASSERT_TRUE(eventually(dialling));
  EXPECT_EQ(a.dial(id), "connection attempt already in progress");
  EXPECT_TRUE(dialling()) << "the first dial's entry stays";
  ASSERT_TRUE(eventually([&] { return a.dial_result().has_value(); }));
  EXPECT_EQ(*a.dial_result(), "connection timed out");
  EXPECT_FALSE(dialling());
}

TEST(Reconnect, DialsOnlyPairedObservedIdleDevicesAtTheFirstTick) {
  state::Timing timing = short_timing();
  // With an hour-long interval, any dial seen during the test comes from the first tick.
  timing.reconnect = std::chrono::hours(1);  // the first tick only
  Agent::Options options;
  options.timing = timing;
  Agent agent(options);
  struct Row {
    const char* what;
    std::function<void(Agent&, const RawPeer&)> condition;
    bool dialled;
  };
  // What a live session or a running dial leaves in the maps.
  auto [close, close_receiver] = runtime::make_watch(false);
  // The "in session" row moves both watches into its Active entry, so they are declared outside
  // the table.
  auto [alive_sender, alive] = runtime::make_watch(false);
  const Row table[] = {
      {"paired, observed, idle", [](Agent&, const RawPeer&) {}, true},
      {"revoked in this run",
       [](Agent& a, const RawPeer& raw) {
         a.state().revoked.with_lock([&](auto& s) { s.insert(raw.id()); });
       },
       false},
      {"revoked record", [](Agent& a, const RawPeer& raw) { a.store().revoke(raw.id()); }, false},
      {"in session",
       [&](Agent& a, const RawPeer& raw) {
         a.state().active.with_lock([&](auto& m) {
           m.emplace(raw.id(), state::Active{"t", std::move(close), std::move(alive), false});
         });
       },
       false},
      {"being dialled",
       [](Agent& a, const RawPeer& raw) {
         a.state().dialing.with_lock([&](auto& m) { m.emplace(raw.id(), true); });
       },
       false},
      {"not observed",
       [](Agent& a, const RawPeer& raw) {
         a.state().observations.with_lock([&](auto& m) { m.erase(raw.id()); });
       },
       false},
  };
  // Each peer lives behind a unique_ptr, so the reference `raw` stays valid while the vector
  // grows.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const auto& row : table) {
    auto& raw = *peers.emplace_back(std::make_unique<RawPeer>());
    trust(agent, raw.device(), raw.keys().public_key);
    agent.observe(raw.id(), {"127.0.0.1"}, raw.listen());
    // Applied after trust and observe, each condition differs from the dialled baseline in just
    // one way.
    row.condition(agent, raw);
  }
  agent.start_reconnect();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(table[i].what);
    // A missing connection can only be shown by waiting, so undialled rows wait a short 300 ms.
    EXPECT_EQ(peers[i]->accept(table[i].dialled ? 3s : 300ms), table[i].dialled);
  }
}

TEST(Reconnect, UnreadableTrustSkipsTicksUntilRepaired) {
  Agent agent;
  RawPeer raw;
  trust(agent, raw.device(), raw.keys().public_key);
  agent.observe(raw.id(), {"127.0.0.1"}, raw.listen());
  auto sql = [&](const char* statement) {
    agent.store().run([&](store::Session& s) { s.db().execute(statement); });
  };
  // The raw SQL bypasses the store's own encoding and leaves a trust row whose value cannot be
  // decoded.
  sql("INSERT INTO trust VALUES ('broken', 'not json')");
  agent.start_reconnect();
  // Several ticks pass (50 ms each) without a dial.
  EXPECT_FALSE(raw.accept(500ms));
  // Once the row is gone, a later tick can read trust again and dials the paired peer.
  sql("DELETE FROM trust WHERE id='broken'");
  EXPECT_TRUE(raw.accept(3s));
}

}  // namespace
}  // namespace network_test
