// Two in-process agents paired directly, their engines talking over loopback:
// messages and files arrive once and whole, also across a broken link.
#include <gtest/gtest.h>

#include <string>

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
void cut(Agent& a, Agent& b) {
  a.state().active.with_lock([&](auto& map) { map.at(b.id()).close.send(true); });
  ASSERT_TRUE(eventually([&] { return !a.active_token(b.id()) && !b.active_token(a.id()); }));
}

std::optional<Message> find(Agent& agent, const std::string& peer, const std::string& id) {
  for (const auto& m : agent.store().messages(peer))
    if (m.id == id) return m;
  return std::nullopt;
}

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

}  // namespace
}  // namespace network_test
