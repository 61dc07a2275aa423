// Reading, sending and retrying text messages through the local API.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "agent/api/api_handlers.hpp"
#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "protocol/ids.hpp"
#include "protocol/uuid.hpp"
#include "store/async.hpp"
#include "store/database.hpp"
#include "store/history.hpp"
#include "store/session.hpp"

namespace api_test {
namespace {

using protocol::Direction;
using protocol::MessageStatus;

const std::string kRejected = R"({"error":"request rejected"})";
const std::string kBadLength = http::error_json("message must contain 1 to 16384 UTF-8 bytes");

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string send_body(const std::string& peer_id, const std::string& text) {
  return R"({"peer_id":)" + json_text(peer_id) + R"(,"body":)" + json_text(text) + "}";
}

// `n` rows of `table` in one transaction, ids prefix1..prefixN, each value the
// JSON of `record` with its id replaced.
template <class Record>
void fill(const store::Store& store, const std::string& table, int n, const Record& record,
          const std::string& prefix) {
  if (n == 0) return;
  std::string json = protocol::to_json(record);
  json.replace(0, 8 + record.id.size(), "{\"id\":\"@ID@\"");
  store.run([&](store::Session& s) {
    s.db().execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                    std::to_string(n) + ") INSERT INTO " + table + " SELECT '" + prefix +
                    "'||i, '" + record.peer_id + "', replace('" + json + "','@ID@','" + prefix +
                    "'||i) FROM n; COMMIT;")
                       .c_str());
  });
}

void execute(const store::Store& store, const std::string& script) {
  store.run([&](store::Session& s) { s.db().execute(script.c_str()); });
}

// (frames in the log, frames checkpointed) of a checkpoint that waits for nobody.
std::pair<int64_t, int64_t> checkpoint(const store::Store& store) {
  return store.run([](store::Session& s) {
    auto st = s.db().prepare("PRAGMA wal_checkpoint(PASSIVE)");
    st.step();
    return std::pair<int64_t, int64_t>{st.int64(1), st.int64(2)};
  });
}

// Waits up to 10 s for every list snapshot and spill to close.
bool snapshots_closed() {
  for (int i = 0; i < 1000; ++i) {
    if (store::open_list_snapshots() == 0 && store::ListSpill::open_count() == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ApiMessages : public ::testing::Test {
 protected:
  ApiMessages() {
    agent.trust(paired);
    agent.trust(revoked, true);
  }

  protocol::Message seed(const protocol::Device& device, Direction direction, MessageStatus status,
                         std::string text = "hello") {
    protocol::Message m{protocol::new_uuid(), device.id, direction, std::move(text), 1'000, status};
    agent.state().store.insert_message(m);
    return m;
  }

  ApiLog log;
  ApiAgent agent;
  const protocol::Device paired = peer('a', "Paired");
  const protocol::Device revoked = peer('b', "Revoked");
  const protocol::Device stranger = peer('c', "Stranger");
};

TEST_F(ApiMessages, SendValidatesLengthTrustAndTheEncodedRecord) {
  struct Case {
    std::string label;
    std::string peer_id;
    std::string text;
    std::optional<std::string> error;  // nothing: stored
  };
  const std::string padded = " " + std::string(16'382, 'x') + "\n";
  const std::vector<Case> cases = {
      {"blanks and line breaks only", paired.id, " \r\n\t\u3000\n", kBadLength},
      {"16385 bytes ending in a space", paired.id, std::string(16'384, 'x') + " ", kBadLength},
      {"16384 bytes with padding", paired.id, padded, std::nullopt},
      {"one character", paired.id, "\u00e9", std::nullopt},
      {"11000 escaped controls", paired.id, repeat("\u0001", 11'000),
       http::error_json("record exceeds Noise maximum")},
      {"never paired", stranger.id, "hi", http::error_json("device is not paired")},
      {"revoked", revoked.id, "hi", http::error_json("device is revoked")},
      {"not a device id", std::string(4096, 'z'), "hi", http::error_json("device is not paired")},
      {"an id in capitals", std::string(64, 'A'), "hi", http::error_json("device is not paired")},
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = agent.call("POST", "/api/v1/messages", send_body(c.peer_id, c.text));
    EXPECT_EQ(agent.notices(), c.error ? 0u : 1u);
    EXPECT_EQ(agent.wakes(), c.error ? 0u : 1u);
    if (c.error) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, *c.error);
    } else {
      ++stored;
      ASSERT_EQ(reply.status, 200) << reply.body;
      const auto answered = protocol::from_json<protocol::Message>(reply.body);
      EXPECT_EQ(reply.body, protocol::to_json(answered));
      EXPECT_TRUE(protocol::uuid_from_text(answered.id));
      EXPECT_EQ(answered.peer_id, c.peer_id);
      EXPECT_EQ(answered.direction, Direction::outgoing);
      EXPECT_EQ(answered.status, MessageStatus::pending);
      EXPECT_EQ(answered.body, c.text);  // untrimmed
      EXPECT_GT(answered.created_at, 0);
      EXPECT_EQ(agent.state().store.message(answered.id), answered);
    }
    // No gate is made for an id that no device can have.
    if (!protocol::valid_id(c.peer_id)) {
      EXPECT_FALSE(agent.state().gates.snapshot().contains(c.peer_id));
    }
    for (const auto* device : {&paired, &revoked, &stranger}) {
      EXPECT_EQ(agent.state().store.messages(device->id).size(), device == &paired ? stored : 0u);
    }
  }
  // The listing shows what was stored, in stored order.
  const auto listed = agent.get("/api/v1/messages?peer_id=" + paired.id);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, protocol::to_json_list(agent.state().store.messages(paired.id)));
}

// At 100,000 stored messages a new one is still taken while a finished one is
// there to make room, with one notice and one INFO line of its own that holds no
// text; with only unsent ones stored it is refused as before.
TEST_F(ApiMessages, AtTheHistoryLimitTheOldestFinishedMessageMakesRoom) {
  const auto oldest = seed(paired, Direction::outgoing, MessageStatus::sent, "private words");
  const auto unsent = protocol::to_json(protocol::Message{"", revoked.id, Direction::outgoing,
                                                          "hello", 1'000, MessageStatus::pending});
  const std::string json = "{\"id\":\"bulk'||i||'\"" + unsent.substr(8);  // {"id":"" replaced
  agent.state().store.run([&](store::Session& s) {
    s.db().execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                    "i<99999) INSERT INTO messages SELECT 'bulk'||i, '" +
                    revoked.id + "', '" + json + "' FROM n; COMMIT;")
                       .c_str());
  });

  const auto sent = agent.call("POST", "/api/v1/messages", send_body(paired.id, "hi"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(agent.notices(), 2u);
  const auto listed = agent.state().store.messages(paired.id);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].id, oldest.id);
  EXPECT_EQ(log.matching({"INFO", "oldest finished history removed", "messages", "rows=1"}).size(),
            1u);
  EXPECT_TRUE(log.matching({"private words"}).empty());

  const auto refused = agent.call("POST", "/api/v1/messages", send_body(paired.id, "again"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, http::error_json("message history limit reached"));
  EXPECT_EQ(agent.notices(), 0u);
}

TEST_F(ApiMessages, RetrySetsFailedOrPendingOutgoingMessagesPendingAgain) {
  const auto failed = seed(paired, Direction::outgoing, MessageStatus::failed);
  const auto pending = seed(paired, Direction::outgoing, MessageStatus::pending);
  const auto sending = seed(paired, Direction::outgoing, MessageStatus::sending);
  const auto sent = seed(paired, Direction::outgoing, MessageStatus::sent);
  const auto incoming = seed(paired, Direction::incoming, MessageStatus::sent);
  const auto too_long =
      seed(paired, Direction::outgoing, MessageStatus::failed, repeat("\u0001", 11'000));
  const auto of_revoked = seed(revoked, Direction::outgoing, MessageStatus::failed);
  const auto of_stranger = seed(stranger, Direction::outgoing, MessageStatus::failed);
  const std::string cannot = http::error_json("message cannot be retried");
  struct Case {
    std::string label;
    std::string id;
    std::optional<std::string> error;  // nothing: pending afterwards
  };
  const std::vector<Case> cases = {
      {"failed", failed.id, std::nullopt},
      {"failed, again while pending", failed.id, std::nullopt},
      {"pending", pending.id, std::nullopt},
      {"sending", sending.id, cannot},
      {"sent", sent.id, cannot},
      {"incoming", incoming.id, cannot},
      {"record too large", too_long.id, http::error_json("record exceeds Noise maximum")},
      {"peer revoked", of_revoked.id, http::error_json("device is revoked")},
      {"peer never paired", of_stranger.id, http::error_json("device is not paired")},
      {"unknown", protocol::new_uuid(), http::error_json("message not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<protocol::Message> before;
    try {
      before = agent.state().store.message(c.id);
    } catch (const tavorin::Error&) {
    }
    const auto reply = agent.call("POST", "/api/v1/messages/" + c.id + "/retry");
    EXPECT_EQ(reply.status, c.error ? 400 : 200);
    EXPECT_EQ(reply.body, c.error ? *c.error : R"({"ok":true})");
    EXPECT_EQ(agent.notices(), c.error ? 0u : 1u);
    EXPECT_EQ(agent.wakes(), c.error ? 0u : 1u);
    if (!before) continue;
    auto expected = *before;
    if (!c.error) expected.status = MessageStatus::pending;  // same id, body and created_at
    EXPECT_EQ(agent.state().store.message(c.id), expected);
  }
}

// A long list goes out in many pieces with its length declared first: the
// bytes of the records listed (a row stored in another key order or spacing
// too), on a connection that serves the next request. A damaged row at the
// start, in the middle or at the end answers the full read's error instead.
TEST_F(ApiMessages, LongListsAnswerTheRecordsOrTheDamagedRowsError) {
  const store::Store& store = agent.state().store;
  const protocol::Message sent{"x",         paired.id, Direction::incoming,
                               "old\x01\"", 1'000,     MessageStatus::sent};
  protocol::Transfer done;
  done.id = "x";
  done.peer_id = paired.id;
  done.direction = Direction::incoming;
  done.name = "report.pdf";
  done.size = 10;
  done.sha256 = std::string(64, 'e');
  done.status = protocol::TransferStatus::completed;
  done.created_at = 1'000;
  fill(store, "messages", 10'000, sent, "a");
  execute(store, "INSERT INTO messages VALUES ('loose', '" + paired.id +
                     "', '{ \"status\": \"sent\", \"id\": \"loose\", \"peer_id\": \"" + paired.id +
                     "\", \"direction\": \"incoming\", \"body\": \"hi\", \"created_at\": 5 }')");
  fill(store, "messages", 10'000, sent, "b");
  fill(store, "transfers", 9'000, done, "t");
  execute(store, "INSERT INTO transfers VALUES ('loose', '" + paired.id +
                     "', ' ' || (SELECT value FROM transfers WHERE id='t1') || ' ')");

  const std::string messages = protocol::to_json_list(store.messages(paired.id));
  const std::string transfers = protocol::to_json_list(store.transfers());
  ASSERT_GT(messages.size(), 3 * store::ListSnapshot::kPieceBytes);
  Client client(agent.port());
  for (const auto& [target, expected] :
       {std::pair{"/api/v1/messages?peer_id=" + paired.id, messages},
        std::pair{std::string("/api/v1/transfers"), transfers}}) {
    SCOPED_TRACE(target);
    client.send(agent.request("GET", target));
    const auto reply = client.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(expected.size()));
    EXPECT_FALSE(reply.has("transfer-encoding"));
    EXPECT_EQ(reply.header("content-type"), "application/json");
    http::test::expect_security_headers(reply);
    EXPECT_TRUE(reply.body == expected);
    // HEAD declares the same length and sends nothing of it.
    client.send(agent.request("HEAD", target));
    const auto head = client.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(expected.size()));
    EXPECT_EQ(head.body, "");
  }

  struct Case {
    std::string name;
    int before, after;
  };
  for (const auto& c :
       std::vector<Case>{{"start", 0, 10'000}, {"middle", 5'000, 5'000}, {"end", 10'000, 0}}) {
    SCOPED_TRACE(c.name);
    execute(store, "DELETE FROM messages; DELETE FROM transfers;");
    fill(store, "messages", c.before, sent, "a");
    execute(store, "INSERT INTO messages VALUES ('bad', '" + paired.id + "', '{\"id\":1}')");
    fill(store, "messages", c.after, sent, "b");
    fill(store, "transfers", c.before / 4, done, "a");
    execute(store, "INSERT INTO transfers VALUES ('bad', '" + paired.id + "', '[')");
    fill(store, "transfers", c.after / 4, done, "b");
    std::string messages_error = "no error";
    std::string transfers_error = "no error";
    try {
      store.messages(paired.id);
    } catch (const std::exception& e) {
      messages_error = e.what();
    }
    try {
      store.transfers();
    } catch (const std::exception& e) {
      transfers_error = e.what();
    }
    EXPECT_NE(messages_error, "no error");
    EXPECT_NE(transfers_error, "no error");
    const auto listed = agent.get("/api/v1/messages?peer_id=" + paired.id);
    EXPECT_EQ(listed.status, 400);
    EXPECT_EQ(listed.body, http::error_json(messages_error));
    const auto all = agent.get("/api/v1/transfers");
    EXPECT_EQ(all.status, 400);
    EXPECT_EQ(all.body, http::error_json(transfers_error));
  }
  EXPECT_TRUE(snapshots_closed());
}

TEST_F(ApiMessages, ListTakesExactlyOnePeerIdFromTheQuery) {
  const protocol::Device spaced{"a b", "Spaced", "linux"};
  const auto message = seed(spaced, Direction::incoming, MessageStatus::sent);
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"?peer_id=x", 200, "[]"},
      {"?peer_id=" + paired.id, 200, "[]"},
      {"?peer_id=a+b", 200, "[" + protocol::to_json(message) + "]"},
      {"?peer_id=a%20b&other=1", 200, "[" + protocol::to_json(message) + "]"},
      {"", 400, kRejected},
      {"?other=1", 400, kRejected},
      {"?peer_id=x&peer_id=y", 400, kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = agent.get("/api/v1/messages" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// Every place among the lists being written, taken by the test.
std::vector<std::shared_ptr<void>> hold_list_places(ApiAgent& agent) {
  std::vector<std::shared_ptr<void>> held;
  for (std::size_t i = 0; i < store::kListSnapshots; ++i)
    held.push_back(agent.runtime().run(store::take_list_place({.wait = 2s})));
  return held;
}

// What a list request has proved reaches the line of lists waiting to be
// written: the token on the read itself, or on an earlier change on its
// connection, puts it with the page's lists, before strangers'. A read that
// shows another token is served as before, as a stranger's.
TEST_F(ApiMessages, ListsThatShowTheTokenWaitWithThePagesLists) {
  const auto sent = seed(paired, Direction::incoming, MessageStatus::sent);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    bool change_first;
    bool proved;
  };
  const std::string token = std::string("x-tavorin-token: ") + http::test::kToken;
  const std::vector<Case> cases = {
      {"the token on the read", {token}, false, true},
      {"a change with the token first", {}, true, true},
      {"another token on the read", {"x-tavorin-token: " + std::string(64, '0')}, false, false},
      {"no token", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = hold_list_places(agent);
    Client client(agent.port());
    if (c.change_first) {
      client.send(agent.request("PATCH", "/api/v1/settings", R"({"max_file_size":1024})"));
      EXPECT_EQ(client.read().status, 200);
    }
    client.send(agent.request("GET", "/api/v1/messages?peer_id=" + paired.id, "", c.headers));
    EXPECT_TRUE(network_test::eventually([&] { return store::lists_waiting(c.proved) == 1; }));
    EXPECT_EQ(store::lists_waiting(!c.proved), 0u);
    held.clear();
    const auto reply = client.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[" + protocol::to_json(sent) + "]");
  }
}

// A list that found no place within its wait is answered 503 with the
// store's text, as JSON with the security headers: the request was sound.
TEST(ListLine, AListThatWaitedTooLongIsA503) {
  AgentOptions options;
  options.timing.list_wait = 200ms;
  ApiAgent agent(options);
  auto held = hold_list_places(agent);
  for (const std::string target : {"/api/v1/messages?peer_id=x", "/api/v1/transfers"}) {
    SCOPED_TRACE(target);
    const auto reply = agent.get(target);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, http::error_json(store::kPoolTimeout));
    EXPECT_EQ(reply.header("content-type"), "application/json");
    http::test::expect_security_headers(reply);
  }
  held.clear();
  EXPECT_EQ(agent.get("/api/v1/transfers").body, "[]");
}

// A list whose client has reset the connection leaves the line at once, also
// with a further request sent and never read. A client that shut down its
// sending side after its request (as `nc -N` does) still reads: its list is
// answered, whether it waited in line or found a place, and so is a request
// pipelined behind it.
TEST_F(ApiMessages, AListIsAnsweredUnlessItsClientReset) {
  const auto sent = seed(paired, Direction::incoming, MessageStatus::sent);
  struct Case {
    std::string name;
    bool reset;
    bool pipelined;
    bool in_line;
  };
  const std::string list = agent.request("GET", "/api/v1/messages?peer_id=" + paired.id);
  for (const auto& c : std::vector<Case>{{"reset", true, false, true},
                                         {"reset, pipelined", true, true, true},
                                         {"half-closed in line", false, false, true},
                                         {"half-closed in line, pipelined", false, true, true},
                                         {"half-closed, a place free", false, false, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> held;
    if (c.in_line) held = hold_list_places(agent);
    std::optional<Client> client(std::in_place, agent.port());
    client->send(c.pipelined ? list + list : list);
    if (!c.reset) ::shutdown(client->fd(), SHUT_WR);
    if (c.in_line) {
      EXPECT_TRUE(network_test::eventually([] { return store::lists_waiting(false) == 1; }));
    }
    if (c.reset) {
      const ::linger abort{1, 0};
      ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      client.reset();
      EXPECT_TRUE(network_test::eventually([] { return store::lists_waiting(false) == 0; }));
      continue;
    }
    held.clear();
    for (int i = 0; i < (c.pipelined ? 2 : 1); ++i) {
      const auto reply = client->read();
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, "[" + protocol::to_json(sent) + "]");
    }
    EXPECT_TRUE(client->closed_by_server());
  }
}

boost::asio::awaitable<http::Response> list_of(store::Store store, std::string peer_id) {
  co_return api::json_list(co_await store::messages_list(std::move(store), std::move(peer_id)));
}

// A list whose client stops reading holds no snapshot: the checkpoint catches
// up while the answer waits for its reader. Its spill goes once the connection
// is closed: by the server after its time without progress, or by the stop's
// drain; a further list answers.
TEST(ListSnapshot, GoesWhenTheClientStopsReadingOrTheServerStops) {
  struct Case {
    std::string name;
    std::chrono::milliseconds progress_time;
    bool stop;
  };
  for (const auto& c :
       std::vector<Case>{{"client stops reading", 2s, false}, {"server stops", 60s, true}}) {
    SCOPED_TRACE(c.name);
    http::test::TempDir dir;
    const auto store = store::Store::open(dir.path() / "tavorin.sqlite3");
    const std::string peer_id = device_id('a');
    fill(store, "messages", 30'000,
         protocol::Message{"x", peer_id, Direction::incoming, std::string(200, 'w'), 1'000,
                           MessageStatus::sent},
         "m");
    auto options = http::test::TestServer::fast_options();
    options.progress_time = c.progress_time;
    http::test::TestServer server(
        [&](http::Router& r) {
          r.add("GET", "/list",
                [store, peer_id](http::Request&) { return list_of(store, peer_id); });
        },
        options);
    // The list's jobs complete into the server's runtime, and one may outlast the answer.
    server.runtime().ends_after(store);

    Client stalled(server.port());
    const int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.send(server.raw("GET", "/list"));
    EXPECT_FALSE(stalled.read_bytes(12).empty());  // the head has begun; nothing more is read
    // The writer goes on meanwhile, and nothing holds the checkpoint back.
    store.insert_message(
        protocol::Message{"new", peer_id, Direction::incoming, "hi", 2'000, MessageStatus::sent});
    const auto held = checkpoint(store);
    EXPECT_EQ(held.second, held.first);
    EXPECT_EQ(store::open_list_snapshots(), 0u);
    EXPECT_EQ(store::ListSpill::open_count(), 1u);

    if (c.stop) {
      server.server().drain();
      EXPECT_EQ(server.runtime().run(server.server().drained_within(200ms)), 1u);
    }
    ASSERT_TRUE(snapshots_closed());
    const auto after = checkpoint(store);
    EXPECT_EQ(after.second, after.first);
    if (!c.stop) {
      const auto reply = server.exchange(server.raw("GET", "/list"));
      EXPECT_EQ(reply.status, 200);
      EXPECT_TRUE(reply.body == protocol::to_json_list(store.messages(peer_id)));
    }
  }
}

// Store work a route started and did not wait for, still running when the test ends.
boost::asio::awaitable<void> slow_job(store::Store store, std::promise<void>* started,
                                      std::atomic<bool>* ran) {
  // Named first: g++ 12 destroys a lambda temporary inside co_await twice.
  const auto job = [started, ran](store::Session&) {
    started->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *ran = true;
  };
  co_await store::run_async(std::move(store), job);
}

// The answer has gone and the drain finds nothing open, but the job's outcome still
// goes to the server's runtime: its end waits for it before the io_context goes.
TEST(ServerRuntime, EndsOnlyOnceAStoreJobARouteLeftRunningHasHandedItsOutcomeOver) {
  http::test::TempDir dir;
  const auto store = store::Store::open(dir.path() / "tavorin.sqlite3");
  std::promise<void> started;
  std::atomic<bool> ran{false};
  {
    http::test::TestServer server([&](http::Router& r) {
      r.add("GET", "/later", [&](http::Request&) -> boost::asio::awaitable<http::Response> {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              slow_job(store, &started, &ran), boost::asio::detached);
        co_return http::json_response(200, "{}");
      });
    });
    server.runtime().ends_after(store);
    EXPECT_EQ(server.exchange(server.raw("GET", "/later")).status, 200);
    started.get_future().wait();
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace api_test
