// The transfer list, the actions and the download of a received file through
// the local API. The actions' own rules are tested on the state; here only
// their wiring.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/http/answers.hpp"
#include "api_fixture.hpp"
#include "protocol/ids.hpp"

namespace api_test {
namespace {

using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

// Fixed bodies: the ok answer, and the generic refusal given before any handler runs.
const std::string kOk = R"({"ok":true})";
const std::string kRejected = R"({"error":"request rejected"})";

// Builds a UUID-shaped id with n zero-padded to 12 digits. For example, n=8 gives
// "00000000-0000-4000-8000-000000000008". n must have at most 12 digits for the padding count to
// stay in range.
std::string transfer_id(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

class ApiTransfers : public ::testing::Test {
 protected:
  // Every test starts with `paired` trusted. `stranger` is never trusted and serves for the
  // unpaired cases.
  ApiTransfers() { agent.trust(paired); }

  // Stores a transfer through reserve. created_at is a fixed base plus n, so the values are
  // distinct and repeatable whatever the call order. sha256 is 64 'c' characters and is not the
  // digest of any content.
  Transfer seed(int n, Direction direction, TransferStatus status, std::string name = "report.pdf",
                std::uint64_t size = 10, const std::string& peer_id = "") {
    Transfer t;
    t.id = transfer_id(n);
    t.peer_id = peer_id.empty() ? paired.id : peer_id;
    t.direction = direction;
    t.name = std::move(name);
    t.size = size;
    t.sha256 = std::string(64, 'c');
    t.status = status;
    t.created_at = 1'700'000'000'000 + n;
    agent.state().store.reserve(t);
    return t;
  }

  // The published file of a completed incoming transfer.
  std::filesystem::path published(const Transfer& t) const {
    // The file a completed incoming transfer is published as: the downloads folder joined with
    // published_name of its id and name.
    return agent.data_dir() / "downloads" / protocol::published_name(t.id, t.name);
  }
  void publish(const Transfer& t, const std::string& bytes) const {
    // Writes the bytes as given, whatever the recorded size, so tests can make the file longer or
    // shorter than the record.
    std::ofstream(published(t), std::ios::binary) << bytes;
  }

  ApiLog log;
  ApiAgent agent;
  const protocol::Device paired = peer('a', "Paired");
  const protocol::Device stranger = peer('c', "Stranger");
};

TEST_F(ApiTransfers, ListShowsEveryTransferInCreationOrder) {
  // With no transfers the list is an empty JSON array.
  EXPECT_EQ(agent.get("/api/v1/transfers").body, "[]");
  const auto first = seed(2, Direction::incoming, TransferStatus::offered);
  auto second = seed(1, Direction::outgoing, TransferStatus::failed);
  // The failure fields are set after reserve and written back with save_transfer, so the list must
  // show the saved values.
  second.failure_kind = protocol::TransferFailureKind::source_unavailable;
  second.error = "gone";
  agent.state().store.save_transfer(second);
  const auto reply = agent.get("/api/v1/transfers");
  EXPECT_EQ(reply.status, 200);
  // The whole body is compared, so both the order and the exact serialization of each record are
  // checked.
  EXPECT_EQ(reply.body, "[" + protocol::to_json(first) + "," + protocol::to_json(second) + "]");
  // Absent kind left out, absent error written as null.
  EXPECT_EQ(protocol::to_json(first).find("failure_kind"), std::string::npos);
  EXPECT_NE(protocol::to_json(first).find(R"("error":null)"), std::string::npos);
}

TEST_F(ApiTransfers, ActionsPassBothSegmentsToTheState) {
  const auto offered = seed(1, Direction::incoming, TransferStatus::offered);
  const auto outgoing = seed(2, Direction::outgoing, TransferStatus::awaiting_accept);
  const auto unpaired = seed(3, Direction::incoming, TransferStatus::offered, "x", 10, stranger.id);
  struct Case {
    std::string label;
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::size_t notices;
  };
  const auto path = [](const Transfer& t, const std::string& action) {
    return "/api/v1/transfers/" + t.id + "/" + action;
  };
  // The cases run in order on one agent. Only the last one, reject, changes state, so every case
  // before it expects no notice. The unpaired cases show the pairing check comes first: "ACCEPT"
  // and "download" on a stranger's transfer are answered "not paired", not "unknown action".
  const std::vector<Case> cases = {
      {"accept of an outgoing transfer", "POST", path(outgoing, "accept"), 400,
       http::error_json("only incoming offers can be accepted"), 0},
      {"action in capitals", "POST", path(offered, "ACCEPT"), 400,
       http::error_json("unknown action"), 0},
      {"download is no action", "POST", path(offered, "download"), 400,
       http::error_json("unknown action"), 0},
      {"unknown action, unpaired", "POST", path(unpaired, "ACCEPT"), 400,
       http::error_json("device is not paired"), 0},
      {"download, unpaired", "POST", path(unpaired, "download"), 400,
       http::error_json("device is not paired"), 0},
      {"GET of an action", "GET", path(offered, "accept"), 405, kRejected, 0},
      {"unknown id", "POST", "/api/v1/transfers/" + transfer_id(8) + "/accept", 400,
       http::error_json("transfer not found"), 0},
      {"reject", "POST", path(offered, "reject"), 200, kOk, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reply = agent.call(c.method, c.target);
    // Each notice is expected to come with one wake, so the two counts must match on every case.
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(agent.notices(), c.notices);
    EXPECT_EQ(agent.wakes(), c.notices);
  }
  // Only the reject took effect. The refused accept left the outgoing transfer as it was.
  EXPECT_EQ(agent.state().store.transfer(offered.id).status, TransferStatus::rejected);
  EXPECT_EQ(agent.state().store.transfer(outgoing.id).status, TransferStatus::awaiting_accept);
}

TEST_F(ApiTransfers, DownloadSendsTheFileUnderAnEncodedName) {
  const std::string bytes = "%PDF-1.7 \x00\xff binary";
  // A name with non-ASCII letters and a space, to exercise the percent-encoded filename*.
  const auto resume = seed(1, Direction::incoming, TransferStatus::completed,
                           "R\u00e9sum\u00e9 final.pdf", bytes.size());
  publish(resume, bytes);
  // A name made only of dots and spaces; its encoded form falls back to "download".
  const auto dots = seed(2, Direction::incoming, TransferStatus::completed, " ... .. ", 3);
  publish(dots, "abc");
  const auto outgoing = seed(3, Direction::outgoing, TransferStatus::completed);
  const auto receiving = seed(4, Direction::incoming, TransferStatus::transferring);
  const auto deleted = seed(5, Direction::incoming, TransferStatus::completed);
  // Received while safe names kept U+202E, and published under that name.
  const auto earlier =
      seed(6, Direction::incoming, TransferStatus::completed, "\xE2\x80\xAEtxt.exe", 3);
  // The file is written under the earlier naming scheme. The download must still find it there.
  std::ofstream(
      agent.data_dir() / "downloads" / protocol::earlier_published_name(earlier.id, earlier.name),
      std::ios::binary)
      << "old";
  EXPECT_EQ(agent.get("/api/v1/transfers/" + earlier.id + "/download").body, "old");

  const auto reply = agent.get("/api/v1/transfers/" + resume.id + "/download");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytes);
  EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
  EXPECT_EQ(reply.header("content-length"), std::to_string(bytes.size()));
  // The plain filename is always "download". filename* carries the UTF-8 name percent-encoded: é
  // becomes %C3%A9, the space %20 and the dot %2E.
  EXPECT_EQ(reply.header("content-disposition"),
            "attachment; filename=\"download\"; "
            "filename*=UTF-8''R%C3%A9sum%C3%A9%20final%2Epdf");
  http::test::expect_security_headers(reply);

  // HEAD goes through the raw client, and read is given true for it. The answer announces the full
  // content-length but has an empty body.
  const auto head = [&] {
    Client client(agent.port());
    client.send(agent.request("HEAD", "/api/v1/transfers/" + resume.id + "/download"));
    return client.read(true);
  }();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(head.header("content-disposition"), reply.header("content-disposition"));

  EXPECT_EQ(agent.get("/api/v1/transfers/" + dots.id + "/download").header("content-disposition"),
            "attachment; filename=\"download\"; filename*=UTF-8''download");

  struct Refusal {
    std::string label;
    std::string id;
    std::string error;
  };
  // A deleted published file is answered with the operating system's error text as it comes.
  const std::vector<Refusal> refusals = {
      {"outgoing, even completed", outgoing.id, "file is not complete"},
      {"still receiving", receiving.id, "file is not complete"},
      {"published file deleted", deleted.id, "No such file or directory (os error 2)"},
      {"unknown", transfer_id(99), "transfer not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    const auto refused = agent.get("/api/v1/transfers/" + r.id + "/download");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, http::error_json(r.error));
  }
  // Downloads, served or refused, raise no notice.
  EXPECT_EQ(agent.notices(), 0u);
}

// The published file lies in the user's folder and may change after it was
// recorded: the answer never carries more than the recorded size.
TEST_F(ApiTransfers, DownloadNeverSendsMoreThanTheRecordedSize) {
  const std::size_t recorded = 200'000;  // several pieces
  const auto longer = seed(1, Direction::incoming, TransferStatus::completed, "long.bin", recorded);
  // The file is 70,000 bytes longer than the record. Byte i is i*7 truncated to char, so the
  // content at different offsets differs and a wrong cut would show.
  std::string content(recorded + 70'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  publish(longer, content);
  const auto shorter =
      seed(2, Direction::incoming, TransferStatus::completed, "short.bin", recorded);
  // This file has only 1,000 bytes against the 200,000 recorded.
  publish(shorter, content.substr(0, 1000));

  {
    Client client(agent.port());
    client.send(agent.request("GET", "/api/v1/transfers/" + longer.id + "/download"));
    const auto first = client.read();
    // Only the recorded length is announced and sent, leaving the extra 70,000 bytes unread.
    EXPECT_EQ(first.header("content-length"), std::to_string(recorded));
    EXPECT_EQ(first.body, content.substr(0, recorded));
    // The connection is still in step: the next answer is the next answer.
    client.send(agent.request("GET", "/api/v1/health"));
    EXPECT_EQ(client.read().status, 200);
  }
  {
    Client client(agent.port());
    client.send(agent.request("GET", "/api/v1/transfers/" + shorter.id + "/download"));
    // Asks for up to 10,000 bytes more than the record, more than the server can send.
    const std::string raw = client.read_bytes(recorded + 10'000);
    const auto end_of_head = raw.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos);
    // The head still promises the recorded length. The server then closes the connection, since
    // the 1,000-byte body cannot fill it.
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(recorded)), std::string::npos);
    EXPECT_EQ(raw.substr(end_of_head + 4), content.substr(0, 1000));
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // A FIFO at the published name: answered, and ended, without waiting for a writer.
    const auto piped = seed(3, Direction::incoming, TransferStatus::completed, "pipe", 5);
    // mkfifo with mode 0600 puts a pipe where the published file is expected.
    ASSERT_EQ(::mkfifo(published(piped).c_str(), 0600), 0);
    Client client(agent.port());
    client.send(agent.request("GET", "/api/v1/transfers/" + piped.id + "/download"));
    const std::string raw = client.read_bytes(1'000'000);
    // The answer must begin with a 200 status line, and the server must close the connection.
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(client.closed_by_server());
  }
}

}  // namespace
}  // namespace api_test
