// Two real agents on one machine, each reached by the other through a relay of
// the test's own, driven only through the local API and its WebSocket: pairing,
// chat and files as a person meets them, and what a crash or a cut link does.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "main/temp_dir.hpp"
#include "relay.hpp"

namespace e2e {
namespace {

constexpr std::uint64_t kChunk = 1 << 20;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The entry for `id` in an agent's device list, or a null value.
protocol::json::Value device_entry(const Agent& agent, const std::string& id) {
  for (const auto& d : agent.devices().items)
    if (member(d, "id").text == id) return d;
  return {};
}

bool paired_and_online(const Agent& agent, const std::string& id) {
  const auto d = device_entry(agent, id);
  return member(d, "paired").boolean && member(d, "online").boolean;
}

std::vector<protocol::json::Value> pairings(const Agent& agent) {
  return agent.get("/api/v1/pairings").json().items;
}

// How often `text` occurs in an agent's logs so far.
std::size_t log_count(const Agent& agent, std::string_view text) {
  const std::string logs = logs_of(agent.data_dir());
  std::size_t n = 0;
  for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size()))
    ++n;
  return n;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two agents, "alpha" and "beta"; each dials the other through a relay, so the
// test sees every byte and can break the link. Both know each other's ID from
// their first start.
class TwoAgents : public ::testing::Test {
 protected:
  // The accepting side reports a failed pairing only at debug level. Set before
  // any thread of the test starts; the agents inherit it.
  static void SetUpTestSuite() { ::setenv("TAVORIN_LOG", "tavorin_agent=debug", 1); }

  void SetUp() override {
    a.start();
    b.start();
    a.stop();
    b.stop();
    start(a);
    start(b);
  }

  Relay& relay_to(const Agent& agent) { return &agent == &a ? to_a : to_b; }
  Agent& other(const Agent& agent) { return &agent == &a ? b : a; }

  // (Re)starts an agent with its peer behind the relay and points the relay
  // that leads to it at its new port.
  void start(Agent& agent) {
    agent.start({"--peer", other(agent).peer_arg(relay_to(other(agent)).port())});
    relay_to(agent).target(agent.tcp_port());
  }

  // Bytes that travelled from `from` to the other agent, over either relay.
  std::uint64_t bytes_from(const Agent& from) {
    return &from == &a ? to_b.forward() + to_a.backward() : to_a.forward() + to_b.backward();
  }

  void pair() {
    const Reply started = a.send("POST", "/api/v1/devices/" + b.id() + "/pair");
    ASSERT_EQ(started.status, 200) << started.body;
    std::string code_a, code_b;
    ASSERT_TRUE(a.wait_for([&] { return !pairings(a).empty() && !pairings(b).empty(); }, 30s));
    for (Agent* agent : {&a, &b}) {
      const auto list = pairings(*agent);
      ASSERT_EQ(list.size(), 1u);
      (agent == &a ? code_a : code_b) = member(list[0], "code").text;
      EXPECT_EQ(member(list[0], "peer_id").text, other(*agent).id());
    }
    EXPECT_EQ(code_a, code_b);
    EXPECT_FALSE(code_a.empty());
    for (Agent* agent : {&a, &b}) {
      const std::string id = member(pairings(*agent)[0], "id").text;
      const Reply r =
          agent->send("POST", "/api/v1/pairings/" + id + "/confirm", R"({"accept":true})");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_TRUE(a.wait_for([&] { return paired_and_online(a, b.id()); }, 30s));
    ASSERT_TRUE(b.wait_for([&] { return paired_and_online(b, a.id()); }, 30s));
  }

  // Uploads `content` from `from` to its peer, accepts the offer on the peer,
  // and returns the transfer's ID.
  std::string offer(Agent& from, const std::string& name, const std::string& content) {
    const Reply r = from.upload(other(from).id(), name, content);
    if (r.status != 200) throw std::runtime_error("upload: " + r.body);
    return member(r.json(), "id").text;
  }

  void accept(Agent& receiver, const std::string& id) {
    EXPECT_TRUE(receiver.wait_for([&] {
      const auto t = receiver.transfer(id);
      return t && t->status == protocol::TransferStatus::offered;
    }));
    const Reply r = receiver.send("POST", "/api/v1/transfers/" + id + "/accept");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  bool completed_on_both(const std::string& id, Millis limit = 120s) {
    auto done = [&](const Agent& agent) {
      const auto t = agent.transfer(id);
      return t && t->status == protocol::TransferStatus::completed;
    };
    return a.wait_for([&] { return done(a) && done(b); }, limit);
  }

  std::string download(const Agent& receiver, const std::string& id) {
    const Reply r = receiver.get("/api/v1/transfers/" + id + "/download");
    if (r.status != 200) throw std::runtime_error("download: " + r.body);
    return r.body;
  }

  TempDir root{"tavorin-e2e"};
  Relay to_a;
  Relay to_b;
  Agent a{root.path(), "alpha"};
  Agent b{root.path(), "beta"};
};

TEST_F(TwoAgents, PairingApprovedOnBothSidesLeavesThemPairedAndOnline) {
  pair();
  // A paired device stays paired across a restart of both.
  a.stop();
  b.stop();
  start(a);
  start(b);
  EXPECT_TRUE(a.wait_for([&] { return paired_and_online(a, b.id()); }, 30s));
  EXPECT_TRUE(b.wait_for([&] { return paired_and_online(b, a.id()); }, 30s));
}

TEST_F(TwoAgents, PairingDeclinedOnEitherSideLeavesBothUnpaired) {
  for (const bool alpha_declines : {true, false}) {
    SCOPED_TRACE(alpha_declines ? "alpha declines" : "beta declines");
    const std::size_t declined_a = log_count(a, "pairing declined");
    const std::size_t declined_b = log_count(b, "pairing declined");
    const Reply started = a.send("POST", "/api/v1/devices/" + b.id() + "/pair");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(a.wait_for([&] { return !pairings(a).empty() && !pairings(b).empty(); }, 30s));
    Agent& decliner = alpha_declines ? a : b;
    Agent& approver = other(decliner);
    const std::string approve = member(pairings(approver)[0], "id").text;
    ASSERT_EQ(
        approver.send("POST", "/api/v1/pairings/" + approve + "/confirm", R"({"accept":true})")
            .status,
        200);
    const std::string decline = member(pairings(decliner)[0], "id").text;
    ASSERT_EQ(
        decliner.send("POST", "/api/v1/pairings/" + decline + "/confirm", R"({"accept":false})")
            .status,
        200);
    ASSERT_TRUE(a.wait_for([&] { return pairings(a).empty() && pairings(b).empty(); }, 30s));
    EXPECT_FALSE(member(device_entry(a, b.id()), "paired").boolean);
    EXPECT_FALSE(member(device_entry(b, a.id()), "paired").boolean);
    // Unpaired devices share nothing: a message is refused.
    const Reply chat =
        a.send("POST", "/api/v1/messages", R"({"peer_id":")" + b.id() + R"(","body":"hello"})");
    EXPECT_NE(chat.status, 200) << chat.body;
    // Each session logs its pairing's end after the attempt is cleared.
    EXPECT_TRUE(a.wait_for(
        [&] {
          return log_count(a, "pairing declined") > declined_a &&
                 log_count(b, "pairing declined") > declined_b;
        },
        30s));
  }
}

TEST_F(TwoAgents, MessagesBothWaysAreAcknowledgedAndSurviveRestartOnce) {
  pair();
  std::map<std::string, std::string> sent;  // id -> body
  for (int i = 0; i < 5; ++i) {
    for (Agent* from : {&a, &b}) {
      const std::string body = from->name() + " says " + std::to_string(i) + " \"quoted\" ünï";
      const Reply r = from->send(
          "POST", "/api/v1/messages",
          R"({"peer_id":")" + other(*from).id() + R"(","body":)" + json_string(body) + "}");
      ASSERT_EQ(r.status, 200) << r.body;
      sent[member(r.json(), "id").text] = body;
    }
  }
  auto all_delivered = [&](const Agent& agent) {
    const auto list = agent.messages(other(agent).id());
    if (list.size() != sent.size()) return false;
    for (const auto& m : list)
      if (m.direction == protocol::Direction::outgoing && m.status != protocol::MessageStatus::sent)
        return false;
    return true;
  };
  ASSERT_TRUE(a.wait_for([&] { return all_delivered(a) && all_delivered(b); }, 60s));

  a.kill();
  b.stop();
  start(a);
  start(b);
  for (Agent* agent : {&a, &b}) {
    const auto list = agent->messages(other(*agent).id());
    std::map<std::string, std::string> held;
    for (const auto& m : list) {
      EXPECT_TRUE(held.emplace(m.id, m.body).second) << "twice: " << m.id;
      EXPECT_EQ(m.direction == protocol::Direction::outgoing,
                sent[m.id].rfind(agent->name(), 0) == 0);
    }
    EXPECT_EQ(held, sent) << agent->name();
  }
}

TEST_F(TwoAgents, FilesBothWaysArriveWholeAndNeverOverwrite) {
  pair();
  struct Case {
    std::string name;
    std::size_t size;
  };
  const std::vector<Case> cases{
      {"empty.bin", 0},           {"one.bin", 1},
      {"mebi.bin", kChunk},       {"mebi-plus.bin", kChunk + 1},
      {"large.bin", 64 * kChunk}, {"../we ird:na\\me?.txt", 1000},
  };
  struct Sent {
    Agent* from;
    std::string name;
    std::string sha;
  };
  std::map<std::string, Sent> sent;
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    for (Agent* from : {&a, &b}) {
      const std::string content = random_bytes(c.size, seed++);
      sent[offer(*from, c.name, content)] = {from, c.name, sha256_hex(content)};
    }
  }
  // The same name again from alpha: a second file beside the first.
  const std::string again = random_bytes(4096, seed++);
  const std::string again_id = offer(a, "one.bin", again);
  sent[again_id] = {&a, "one.bin", sha256_hex(again)};

  for (const auto& [id, s] : sent) accept(other(*s.from), id);
  for (const auto& [id, s] : sent) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(completed_on_both(id));
    Agent& receiver = other(*s.from);
    const auto t = receiver.transfer(id);
    EXPECT_EQ(t->sha256, s.sha);
    EXPECT_EQ(sha256_hex(download(receiver, id)), s.sha);
  }
  // Every received file is there under its own name; none was overwritten.
  for (Agent* receiver : {&a, &b}) {
    const auto names = files_in(receiver->data_dir() / "downloads");
    const std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    std::size_t expected = 0;
    for (const auto& [id, s] : sent) expected += s.from != receiver;
    EXPECT_EQ(names.size(), expected) << receiver->name();
    for (const auto& n : names) EXPECT_EQ(n.find('/'), std::string::npos);
  }
}

// How the middle of a large transfer is broken, and how the test waits for it.
enum class Break { kill_receiver, kill_sender, cut_link, stall_link, kill_in_verification };

TEST_F(TwoAgents, LargeTransferResumesAfterCrashOrCutWithAtMostOneChunkAgain) {
  pair();
  const std::uint64_t size = 64 * kChunk;
  std::uint32_t seed = 100;
  std::size_t published = 0;
  for (const Break how : {Break::kill_receiver, Break::kill_sender, Break::cut_link,
                          Break::stall_link, Break::kill_in_verification}) {
    SCOPED_TRACE(static_cast<int>(how));
    const std::string content = random_bytes(size, seed++);
    const std::string id = offer(a, "resume.bin", content);
    accept(b, id);
    // Killed during verification: once every byte is durable, before or while
    // the file is checked and published.
    const std::uint64_t mark = how == Break::kill_in_verification ? size : 8 * kChunk;
    ASSERT_TRUE(b.wait_for(
        [&] {
          const auto t = b.transfer(id);
          return t && t->offset >= mark;
        },
        60s));
    // Read in this order, the relay has carried at least the durable bytes.
    const std::uint64_t durable = b.transfer(id)->offset;
    const std::uint64_t before = bytes_from(a);
    if (how == Break::kill_receiver || how == Break::kill_in_verification) {
      b.kill();
      start(b);
    } else if (how == Break::kill_sender) {
      a.kill();
      start(a);
    } else if (how == Break::cut_link) {
      to_a.cut();
      to_b.cut();
    } else {
      // Longer than the engine's tick, shorter than its silence limit: the
      // session survives the stall and goes on where it stood.
      to_a.stall(true);
      to_b.stall(true);
      std::this_thread::sleep_for(3s);
      to_a.stall(false);
      to_b.stall(false);
    }
    ASSERT_TRUE(completed_on_both(id));
    EXPECT_EQ(sha256_hex(download(b, id)), sha256_hex(content));
    // From the receiver's durable offset to the end, plus at most the one chunk
    // in flight and the framing. Bytes of that chunk the relay had already carried
    // when `before` was read need not cross again when the session survives.
    const std::uint64_t after = bytes_from(a) - before;
    const std::uint64_t needed = size - durable;
    EXPECT_GE(after + kChunk, needed);
    EXPECT_LE(after, needed + kChunk + size / 200) << "durable " << durable;
    std::printf("%d: durable %llu, carried %llu for %llu missing\n", static_cast<int>(how),
                static_cast<unsigned long long>(durable), static_cast<unsigned long long>(after),
                static_cast<unsigned long long>(needed));
    // Exactly one more published file, whatever step the break hit.
    EXPECT_EQ(files_in(b.data_dir() / "downloads").size(), ++published);
  }
}

// What a person sees go wrong, each ending in the same state on both agents and
// with nothing left behind in either spool.
TEST_F(TwoAgents, RejectedCancelledAndOversizedTransfersEndAlikeOnBothSides) {
  pair();
  enum class Ending { rejected, cancelled_by_sender, cancelled_by_receiver, over_limit };
  struct Case {
    Ending ending;
    protocol::TransferStatus status;
  };
  const std::vector<Case> cases{
      {Ending::rejected, protocol::TransferStatus::rejected},
      {Ending::cancelled_by_sender, protocol::TransferStatus::cancelled},
      {Ending::cancelled_by_receiver, protocol::TransferStatus::cancelled},
      {Ending::over_limit, protocol::TransferStatus::rejected},
  };
  std::uint32_t seed = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    if (c.ending == Ending::over_limit) {
      const Reply limited = b.send("PATCH", "/api/v1/settings", R"({"max_file_size":1000})");
      ASSERT_EQ(limited.status, 200) << limited.body;
    }
    const std::size_t size = c.ending == Ending::over_limit ? 2000 : 64 * kChunk;
    const std::string id = offer(a, "ending.bin", random_bytes(size, seed++));
    if (c.ending == Ending::rejected) {
      ASSERT_TRUE(b.wait_for([&] { return b.transfer(id).has_value(); }));
      const Reply r = b.send("POST", "/api/v1/transfers/" + id + "/reject");
      ASSERT_EQ(r.status, 200) << r.body;
    } else if (c.ending != Ending::over_limit) {
      accept(b, id);
      ASSERT_TRUE(b.wait_for([&] {
        const auto t = b.transfer(id);
        return t && t->offset >= 2 * kChunk;
      }));
      Agent& canceller = c.ending == Ending::cancelled_by_sender ? a : b;
      const Reply r = canceller.send("POST", "/api/v1/transfers/" + id + "/cancel");
      ASSERT_EQ(r.status, 200) << r.body;
      // A second cancel of a finished transfer is refused with the reason.
      EXPECT_EQ(canceller.send("POST", "/api/v1/transfers/" + id + "/cancel").error(),
                "transfer is already finished");
    }
    ASSERT_TRUE(a.wait_for([&] {
      const auto t = a.transfer(id);
      return t && t->status == c.status;
    }));
    if (c.ending == Ending::over_limit) {
      // Refused on arrival: the receiver keeps no record of it.
      EXPECT_FALSE(b.transfer(id).has_value());
      const Reply restored = b.send("PATCH", "/api/v1/settings", R"({"max_file_size":1073741824})");
      ASSERT_EQ(restored.status, 200) << restored.body;
    } else {
      ASSERT_TRUE(b.wait_for([&] {
        const auto t = b.transfer(id);
        return t && t->status == c.status;
      }));
    }
    for (Agent* agent : {&a, &b}) {
      EXPECT_TRUE(
          agent->wait_for([&] { return files_in(agent->data_dir() / "spool").empty(); }, 10s))
          << agent->name()
          << " spool: " << ::testing::PrintToString(files_in(agent->data_dir() / "spool"));
    }
    EXPECT_TRUE(files_in(b.data_dir() / "downloads").empty());
  }
}

TEST_F(TwoAgents, RevocationEndsThePeersSessionAndThePairCanPairAgain) {
  pair();
  const Reply revoked = a.send("DELETE", "/api/v1/devices/" + b.id() + "/pair");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_FALSE(member(device_entry(a, b.id()), "paired").boolean);
  // The other side's session ends: no link stays open between them, and what
  // the other side sends is no longer acknowledged.
  ASSERT_TRUE(b.wait_for([&] { return to_a.links() == 0 && to_b.links() == 0; }, 30s));
  const Reply chat = a.send("POST", "/api/v1/messages",
                            R"({"peer_id":")" + b.id() + R"(","body":"still there?"})");
  EXPECT_NE(chat.status, 200);
  const Reply unheard =
      b.send("POST", "/api/v1/messages", R"({"peer_id":")" + a.id() + R"(","body":"hello?"})");
  ASSERT_EQ(unheard.status, 200) << unheard.body;
  EXPECT_FALSE(b.wait_for(
      [&] { return b.messages(a.id()).back().status == protocol::MessageStatus::sent; }, 5s));
  // Pairing again works from the revoker's side.
  pair();
  const Reply hello =
      a.send("POST", "/api/v1/messages", R"({"peer_id":")" + b.id() + R"(","body":"back"})");
  ASSERT_EQ(hello.status, 200) << hello.body;
  EXPECT_TRUE(b.wait_for([&] {
    const auto list = b.messages(a.id());
    return !list.empty() && list.back().body == "back";
  }));
}

// Sixteen transfers into one agent at once, while its API keeps answering.
TEST_F(TwoAgents, SixteenTransfersIntoOneAgentAtOnceAllArriveIntact) {
  pair();
  std::map<std::string, std::string> sent;  // id -> SHA-256
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::string content = random_bytes(3 * kChunk + i * 4099, 300 + i);
    sent[offer(a, "load-" + std::to_string(i) + ".bin", content)] = sha256_hex(content);
  }
  for (const auto& [id, sha] : sent) accept(b, id);
  for (const auto& [id, sha] : sent) {
    ASSERT_TRUE(completed_on_both(id));
    EXPECT_EQ(sha256_hex(download(b, id)), sha);
  }
  EXPECT_EQ(files_in(b.data_dir() / "downloads").size(), sent.size());
}

}  // namespace
}  // namespace e2e
