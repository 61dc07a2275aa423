// The desktop upload through the local API: whole uploads with curl, as
// scripts send them, and half-sent bodies with the raw client.
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/files/digest.hpp"
#include "agent/files/fault.hpp"
#include "agent/http/multipart.hpp"
#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "store/database.hpp"
#include "store/session.hpp"

namespace api_test {
namespace {

namespace fs = std::filesystem;
using protocol::Transfer;

// One mebibyte, 2^20 bytes. The quota and the piece sizes below are built from it.
constexpr std::uint64_t kMiB = 1'048'576;
const std::string kRejected = R"({"error":"request rejected"})";
const std::string kBoundary = "----TavorinTestBoundary7MA4YWxkTrZu0gW";

// The hex SHA-256 of the given bytes, computed with the agent's own digest class.
std::string sha256(const std::string& bytes) {
  files::Sha256 digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return digest.finish();
}

// Byte i is (i*131)>>3 truncated to char. For example, i=1 gives 16, i=2 gives 32 and i=8 gives
// 1048>>3=131. The result is content that is neither constant nor short-periodic.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131) >> 3);
  return out;
}

struct CurlReply {
  int status = 0;
  std::string body;
};

class ApiUpload : public ::testing::Test {
 protected:
  // By default the file limit is 1024 bytes. ApiLargeUpload passes 10 MiB.
  explicit ApiUpload(std::uint64_t max_file_size = 1024)
      : agent(AgentOptions{.max_file_size = max_file_size}) {
    agent.trust(paired);
  }

  std::string target(const std::string& peer_id) const {
    return "/api/v1/transfers?peer_id=" + peer_id;
  }

  // curl -F with each form part ("file=@path", "file=<path", "note=x").
  CurlReply curl(const std::vector<std::string>& parts, const std::string& peer_id) const {
    // -w appends a newline and the HTTP status after the body, so the last line of curl's output
    // is always the status code.
    std::string command = "curl -sS -o - -w '\\n%{http_code}' -H 'Origin: " + agent.origin() +
                          "' -H 'x-tavorin-token: " + http::test::kToken + "'";
    for (const auto& p : parts) command += " -F '" + p + "'";
    command += " 'http://" + agent.host() + target(peer_id) + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    // The output is split at its last newline: the body before it, the status after it. For
    // example, '{"ok":true}\n200' gives 200 and '{"ok":true}'.
    const auto cut = out.rfind('\n');
    return {std::stoi(out.substr(cut + 1)), out.substr(0, cut)};
  }

  fs::path source(const std::string& name, const std::string& bytes) const {
    const auto path = agent.data_dir() / "sources" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Reads the size column of every row in the uploads table; these rows are the live upload
  // reservations.
  std::vector<std::uint64_t> reservations() {
    return agent.state().store.run([](store::Session& s) {
      std::vector<std::uint64_t> out;
      auto st = s.db().prepare("SELECT size FROM uploads");
      while (st.step()) out.push_back(static_cast<std::uint64_t>(st.int64(0)));
      return out;
    });
  }

  // Lists the spool directory, where upload snapshots are written as "<id>.send".
  std::vector<fs::path> snapshots() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(agent.data_dir() / "spool"))
      out.push_back(e.path());
    return out;
  }

  // No snapshot, no reservation and no transfer, once the guard's clean-up ran
  // (a detached task: polled for up to 3 s).
  bool nothing_left() {
    // Clean-up happens after the answer, so the check is retried every 20 ms until the 3-second
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      if (snapshots().empty() && reservations().empty() && agent.state().store.transfers().empty())
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The head of an upload request with a declared length; the body follows apart.
  std::string head(const std::string& peer_id, std::size_t length, bool expect = false) const {
    // Only the head is built here, with the declared Content-Length. The caller sends the body in
    // pieces of its own choosing. With expect set, the head asks for 100-continue.
    std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=" + kBoundary,
                                        "Content-Length: " + std::to_string(length)};
    if (expect) headers.push_back("Expect: 100-continue");
    return agent.request("POST", target(peer_id), "", headers);
  }

  // A one-part form body named "raw.bin", ending with the closing delimiter, for requests sent
  // through the raw client.
  static std::string form(const std::string& data, const std::string& name = "file") {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"raw.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
           "\r\n--" + kBoundary + "--\r\n";
  }

  ApiLog log;
  ApiAgent agent;
  const protocol::Device paired = peer('a', "Paired");
};

TEST_F(ApiUpload, StoresTheFileAsAnOutgoingTransferWithItsSnapshot) {
  struct Case {
    std::string label;
    std::string part;  // curl's -F value; %s stands for the source path
    std::string bytes;
    std::string name;
  };
  // The expected names show the rules: the "?" is dropped from the first name, a part without a
  // file name is named "download", an empty file is taken, and exactly the 1024-byte limit passes.
  const std::vector<Case> cases = {
      {"ten bytes with a file name", "file=@%s;filename=Notes 2024?.txt", "0123456789",
       "Notes 2024.txt"},  // the safe name
      {"no file name", "file=<%s", "abc", "download"},
      {"empty", "file=@%s;filename=empty", "", "empty"},
      {"exactly the limit", "file=@%s;filename=full.bin", pattern(1024), "full.bin"},
  };
  // All cases share one agent, and each is expected to add exactly one notice and one wake.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = source("src", c.bytes);
    std::string part = c.part;
    // The "%s" in the part is replaced with the path of the freshly written source file.
    part.replace(part.find("%s"), 2, path.string());
    const auto reply = curl({part}, paired.id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answered = protocol::from_json<Transfer>(reply.body);
    // The answer must equal the stored record exactly, and its body must be that record's exact
    // serialization.
    EXPECT_EQ(agent.state().store.transfer(answered.id), answered);
    EXPECT_EQ(reply.body, protocol::to_json(answered));
    EXPECT_EQ(answered.peer_id, paired.id);
    EXPECT_EQ(answered.direction, protocol::Direction::outgoing);
    EXPECT_EQ(answered.status, protocol::TransferStatus::awaiting_accept);
    EXPECT_EQ(answered.name, c.name);
    EXPECT_EQ(answered.size, c.bytes.size());
    EXPECT_EQ(answered.offset, 0u);
    EXPECT_EQ(answered.sha256, sha256(c.bytes));
    EXPECT_FALSE(answered.failure_kind);
    EXPECT_FALSE(answered.error);
    // The snapshot in the spool, named after the transfer id, must hold exactly the uploaded
    // bytes.
    const auto snapshot = agent.data_dir() / "spool" / (answered.id + ".send");
    std::ifstream in(snapshot, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
    // A finished upload releases its reservation.
    EXPECT_TRUE(reservations().empty());
    EXPECT_EQ(agent.notices(), 1u);
    EXPECT_EQ(agent.wakes(), 1u);
  }
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// At 10,000 transfers the upload is still taken: the oldest completed one makes
// room, with one notice and one INFO line of its own that names no file.
TEST_F(ApiUpload, AtTheHistoryLimitTheOldestCompletedTransferMakesRoom) {
  Transfer done{"", paired.id, protocol::Direction::outgoing, "secret plan.pdf", 10,
                sha256("0123456789"), 10, protocol::TransferStatus::completed, std::nullopt,
                std::nullopt, 1'000};
  std::string json = protocol::to_json(done);
  json.replace(0, 8, "{\"id\":\"done'||i||'\"");  // {"id":"" -> {"id":"done<i>"
  agent.state().store.run([&](store::Session& s) {
    // One transaction inserts 10,000 completed rows, ids done1 to done10000, all with created_at
    // 1,000. Together with the upload, the history is one over the limit.
    s.db().execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
                    "i<10000) INSERT INTO transfers SELECT 'done'||i, '" +
                    paired.id + "', '" + json + "' FROM n; COMMIT;")
                       .c_str());
  });
  const auto reply = curl({"file=@" + source("src", "hello").string()}, paired.id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answered = protocol::from_json<Transfer>(reply.body);
  EXPECT_EQ(agent.state().store.transfer(answered.id), answered);
  // With created_at equal on every row, the test expects done1 to be the one removed and done2 to
  // be kept. The total stays at 10,000: one row out, one row in.
  EXPECT_FALSE(agent.state().store.transfer_exists("done1"));
  EXPECT_TRUE(agent.state().store.transfer_exists("done2"));
  EXPECT_EQ(agent.state().store.transfers().size(), 10'000u);
  // Two notices: one for the removal and one for the new upload.
  EXPECT_EQ(agent.notices(), 2u);
  EXPECT_EQ(log.matching({"INFO", "oldest finished history removed", "transfers", "rows=1"}).size(),
            1u);
  // The removed transfer's file name appears in no log line.
  EXPECT_TRUE(log.matching({"secret plan"}).empty());
}

TEST_F(ApiUpload, RefusedUploadsLeaveNothingBehind) {
  // 1025 bytes, one over the 1024-byte limit.
  const auto one_over = source("over", pattern(1025));
  const auto small = source("small", "hello");
  struct Case {
    std::string label;
    std::vector<std::string> parts;
    std::string peer_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte over the limit",
       {"file=@" + one_over.string()},
       paired.id,
       "file exceeds configured limit"},
      {"lone field upload",
       {"upload=@" + small.string()},
       paired.id,
       "multipart field must be named file"},
      {"file then note",
       {"file=@" + small.string(), "note=hi"},
       paired.id,
       "upload one file at a time"},
      {"no field", {}, paired.id, "file field is required"},
      {"unpaired device", {"file=@" + small.string()}, device_id('c'), "device is not paired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parts = c.parts;
    // Without a part curl sends no form; an empty form is one closing delimiter.
    CurlReply reply;
    // This case bypasses curl and sends the empty form itself.
    if (c.parts.empty()) {
      const auto r = agent.call("POST", target(c.peer_id), "--" + kBoundary + "--\r\n",
                                {"Content-Type: multipart/form-data; boundary=" + kBoundary});
      reply = {r.status, r.body};
    } else {
      reply = curl(c.parts, c.peer_id);
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, http::error_json(c.error));
    // Each refusal, wherever it happens, must leave no snapshot, no reservation and no transfer,
    // and must raise no notice or wake.
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(agent.notices(), 0u);
    EXPECT_EQ(agent.wakes(), 0u);
  }
}

TEST_F(ApiUpload, RequestsWithoutPeerOrFormAreRejectedBeforeTheHandler) {
  struct Case {
    std::string label;
    std::string target;
    std::string content_type;
  };
  // Each case is refused before the upload handler runs, so the answer is the generic refusal and
  // not a handler error.
  const std::vector<Case> cases = {
      {"JSON body", target(paired.id), "application/json"},
      {"no peer_id", "/api/v1/transfers", "multipart/form-data; boundary=" + kBoundary},
      {"no boundary", target(paired.id), "multipart/form-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The body is a well-formed form, so only the target or the content type can cause the
    // refusal.
    const std::string body = form("x");
    const auto reply = agent.call("POST", c.target, body, {"Content-Type: " + c.content_type});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, kRejected);
  }
  EXPECT_TRUE(nothing_left());
}

TEST_F(ApiUpload, AnUnpairedDeviceIsAnsweredBeforeTheBodyIsSent) {
  const std::string body = form("0123456789");
  Client client(agent.port());
  // With 100-continue asked for, the client waits for the answer without sending any of the body,
  // and the pairing check answers from the head alone.
  client.send(head(device_id('c'), body.size(), true));
  const auto reply = client.read();  // no body byte sent
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, http::error_json("device is not paired"));
  EXPECT_TRUE(nothing_left());
}

TEST_F(ApiUpload, OneUploadAtATime) {
  const std::string body = form(pattern(1000));
  Client first(agent.port());
  // The first upload sends its head and 300 bytes, then stalls, still holding its place.
  first.send(head(paired.id, body.size()) + body.substr(0, 300));
  // The first holds the slot once its reservation exists.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (reservations().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second upload made while the first holds the slot is refused at once.
  const auto second = curl({"file=@" + source("s", "x").string()}, paired.id);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, http::error_json("another upload is in progress"));
  // Sending the rest lets the first upload finish as if nothing had come between.
  first.send(body.substr(300));
  const auto reply = first.read();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(protocol::from_json<Transfer>(reply.body).size, 1000u);
}

TEST_F(ApiUpload, RevocationDuringTheUploadFailsItAtTheCommit) {
  const std::string body = form(pattern(800));
  Client client(agent.port());
  client.send(head(paired.id, body.size()) + body.substr(0, 400));
  // The revocation arrives while half the body is still unsent. The upload is refused at its
  // commit, not at once.
  const auto revoked = agent.call("DELETE", "/api/v1/devices/" + paired.id + "/pair");
  EXPECT_EQ(revoked.status, 200);
  client.send(body.substr(400));
  const auto reply = client.read();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, http::error_json("device is revoked"));
  EXPECT_TRUE(nothing_left());
}

TEST_F(ApiUpload, AClientLeavingHalfWayLeavesNothing) {
  const std::string body = form(pattern(800));
  {
    Client client(agent.port());
    // Part of the body is sent, then the client goes out of scope, so the connection drops
    // mid-body.
    client.send(head(paired.id, body.size()) + body.substr(0, 500));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The test waits until the snapshot exists, so the clean-up is checked after there is
    // something to clean.
    while (snapshots().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(snapshots().empty());
  }
  EXPECT_TRUE(nothing_left());
  EXPECT_EQ(agent.notices(), 0u);
}

TEST_F(ApiUpload, AReservationLeavingTooLittleRoomRefusesTheUpload) {
  // Another upload holds all of the quota but 100 bytes.
  agent.state().store.reserve_upload("other-upload", 8 * 1024 * kMiB - 100);
  const auto reply = curl({"file=@" + source("s", pattern(500)).string()}, paired.id);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, http::error_json("storage quota exceeded"));
  // The other reservation is released before the check, since nothing_left counts every
  // reservation row.
  agent.state().store.release_upload("other-upload");
  EXPECT_TRUE(nothing_left());
}

class ApiLargeUpload : public ApiUpload {
 protected:
  ApiLargeUpload() : ApiUpload(10 * kMiB) {}
};

TEST_F(ApiLargeUpload, TheReservationGrowsInWholeMebibytes) {
  // 2.5 MiB of data, of which 1.5 MiB of body is sent first.
  const std::string data = pattern(5 * kMiB / 2);
  const std::string body = form(data);
  Client client(agent.port());
  const std::size_t sent = 3 * kMiB / 2;
  client.send(head(paired.id, body.size()) + body.substr(0, sent));
  // Once the server has taken in most of what was sent, the row holds whole MiB.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::uint64_t> rows;
  for (;;) {
    rows = reservations();
    // The loop waits for the row to pass 1 MiB, then checks it is exactly 2 MiB: the 1.5 MiB taken
    // in is rounded up to whole mebibytes.
    if ((!rows.empty() && rows[0] > kMiB) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], 2 * kMiB);
  client.send(body.substr(sent));
  const auto reply = client.read();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto transfer = protocol::from_json<Transfer>(reply.body);
  EXPECT_EQ(transfer.size, data.size());
  EXPECT_EQ(transfer.sha256, sha256(data));
  EXPECT_TRUE(reservations().empty());
}

// A fast client gives pieces of up to 4 MiB; the digest and the snapshot come
// out the same wherever the body ends against a piece.
TEST_F(ApiLargeUpload, TheDigestIsTheFilesWhereverTheBodyEnds) {
  const std::size_t piece = http::kMultipartPiece;
  // The sizes sit on both sides of the multipart piece size, of 4 MiB and of 8 MiB, up to the 10
  // MiB limit itself.
  const std::vector<std::size_t> sizes = {0,         1,           piece - 1,   piece,
                                          piece + 1, kMiB,        4 * kMiB - 1, 4 * kMiB,
                                          4 * kMiB + 1, 8 * kMiB + 1, 10 * kMiB};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    const auto reply = curl({"file=@" + source("s", data).string()}, paired.id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto transfer = protocol::from_json<Transfer>(reply.body);
    EXPECT_EQ(transfer.size, size);
    EXPECT_EQ(transfer.sha256, sha256(data));
    std::ifstream in(agent.data_dir() / "spool" / (transfer.id + ".send"), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison is wrapped in EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(stored == data);
  }
  EXPECT_TRUE(reservations().empty());
}

// A failure in the middle of the stream, while one piece is written and the
// next is reserved: the answer names it, and nothing stays behind.
TEST_F(ApiLargeUpload, AFailureMidStreamAnswersItAndLeavesNothing) {
  // A 9 MiB file, large enough to span several pieces.
  const auto file = source("s", pattern(9 * kMiB));
  struct Case {
    std::string label;
    std::optional<files::fault::Rule> fault;
    std::uint64_t room;  // left by another upload's reservation
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the second write fails",
       files::fault::Rule{.op = files::fault::Op::write, .path_contains = ".send", .nth = 2},
       8 * 1024 * kMiB, tavorin::Error::io(5).message()},
      {"the quota runs out at 5 MiB", std::nullopt, 5 * kMiB, "storage quota exceeded"},
      // No piece reaches 5 MiB, so the first is reserved and written; its
      // fault answers even when the next piece's reservation is refused.
      {"the first write fails and the quota runs out at 5 MiB",
       files::fault::Rule{.op = files::fault::Op::write, .path_contains = ".send", .nth = 1},
       5 * kMiB, tavorin::Error::io(5).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const files::fault::Scope scope;
    if (c.fault) files::fault::arm(*c.fault);
    // A room of the full quota means no other reservation is made. Otherwise the other upload
    // takes all but the room; for 5 MiB that is 8192 MiB minus 5 MiB.
    if (c.room < 8 * 1024 * kMiB)
      agent.state().store.reserve_upload("other-upload", 8 * 1024 * kMiB - c.room);
    const auto reply = curl({"file=@" + file.string()}, paired.id);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, http::error_json(c.error));
    // The other reservation is released on every pass, before nothing_left checks that no
    // reservation row remains.
    agent.state().store.release_upload("other-upload");
    EXPECT_TRUE(nothing_left());
    EXPECT_EQ(agent.notices(), 0u);
  }
}

}  // namespace
}  // namespace api_test
