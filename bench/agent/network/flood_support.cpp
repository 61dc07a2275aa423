/*
 * Helpers for a tool that drives a real agent process. They seed and count its database, start it
 * and read its API port, and speak plain blocking HTTP to the local API. They also play a paired
 * peer that the agent dials. Api fetches its token once in its constructor, and every request then
 * opens a new loopback connection with "Connection: close" and reads until the agent closes it.
 * Peer's `accept` must finish before `settled`, and both run on the peer's own io_context through
 * `run`.
 */
#include "flood_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "transport/crypto.hpp"

namespace flood {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Control;
using protocol::Frame;

std::string numbered_id(int n, const char* prefix) {
  char tail[13];
  // The 13-byte buffer holds 12 digits plus the terminator: n = 7 gives
  // "30000000-0000-4000-8000-000000000007".
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string(prefix) + "-0000-4000-8000-" + tail;
}

void seed(const fs::path& database, const Seed& rows) {
  auto db = store::Database::open(database);
  // The schema script runs before any insert; all rows then go in under one transaction.
  db->execute(std::string(store::kSchemaScript).c_str());
  store::Transaction tx(*db);
  for (const auto& trust : rows.paired)
    db->prepare("INSERT INTO trust VALUES (?,?)")
        .bind(1, trust.device.id)
        .bind(2, protocol::to_json(trust))
        .run();
  // Messages and transfers share the three-column shape: id, peer id, JSON.
  const auto insert = [&](const char* sql, const auto& records) {
    for (const auto& r : records)
      db->prepare(sql).bind(1, r.id).bind(2, r.peer_id).bind(3, protocol::to_json(r)).run();
  };
  insert("INSERT INTO messages VALUES (?,?,?)", rows.messages);
  insert("INSERT INTO transfers VALUES (?,?,?)", rows.transfers);
  tx.commit();
}

std::int64_t count(const fs::path& database, const std::string& query) {
  auto db = store::Database::open_reader(database);
  auto st = db->prepare(query);
  // Only the first column of the first row is read, so the query must yield exactly one row.
  st.step();
  return st.int64(0);
}

AgentProcess start_agent(const std::string& binary, const fs::path& data, const std::string& peer) {
  // Port 0 lets the agent choose both ports, which it reports on its ready line.
  std::vector<std::string> extra = {"--http-port", "0", "--tcp-port", "0"};
  if (!peer.empty()) extra.insert(extra.end(), {"--peer", peer});
  return AgentProcess(binary, data, extra);
}

int http_port(const AgentProcess& agent) {
  const auto ports = agent.ready();
  if (!ports) {
    std::fprintf(stderr, "the agent did not become ready\n");
    std::exit(1);
  }
  return ports->http;
}

Api::Api(int port) : port_(port) {
  // The session request carries "Sec-Fetch-Site: same-origin" and no token.
  const Answer session = request("GET /api/v1/session HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\n");
  const std::string key = "\"token\":\"";
  const auto at = session.body.find(key);
  if (session.status != 200 || at == std::string::npos)
    throw std::runtime_error("no API token: " + session.body);
  // Exactly 64 characters after "token":" are taken as the token.
  token_ = session.body.substr(at + key.size(), 64);
}

Api::Answer Api::get(const std::string& path) const {
  // GET requests carry neither Origin nor the token.
  return request("GET " + path + " HTTP/1.1\r\n");
}

Api::Answer Api::post(const std::string& path, const std::string& json) const {
  return request("POST " + path + " HTTP/1.1\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) +
                     "\r\nX-Tavorin-Token: " + token_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(json.size()) + "\r\n",
                 json);
}

Api::Answer Api::request(const std::string& head, const std::string& body) const {
  // SOCK_CLOEXEC keeps the socket from being inherited by a process spawned while it is open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reach the local API");
  }
  const std::string text =
      head + "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE; sending stops, and
    // whatever answer arrived is still read.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
  ::close(fd);
  Answer answer;
  // The status stays 0 when the reply does not start with "HTTP/1.1 ", and the body stays empty
  // without a blank line ending the headers.
  if (all.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(all.c_str() + 9);
  if (const auto body = all.find("\r\n\r\n"); body != std::string::npos)
    answer.body = all.substr(body + 4);
  return answer;
}

Peer::Peer() {
  // Port 0 lets the kernel pick the port, which `address` later reports.
  acceptor.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
}

protocol::Trust Peer::trust() const {
  return {device(), transport::crypto::hex(keys.public_key), 1, false};
}

std::string Peer::address() const {
  return id + "@127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
}

asio::awaitable<void> Peer::accept() {
  tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
  connection.emplace(co_await transport::Connection::connect(std::move(socket), keys.private_key,
                                                             false, false, {10s, 20s}));
  // Hello goes first, and the agent's reply is read without being checked; then Ready carries the
  // hex handshake hash, and one more reply is read.
  const Frame hello{Control{Control::Hello{device()}}};
  co_await connection->send(hello);
  (void)co_await connection->recv();
  const Frame ready{Control{Control::Ready{transport::crypto::hex(connection->handshake_hash)}}};
  co_await connection->send(ready);
  (void)co_await connection->recv();
}

asio::awaitable<bool> Peer::settled() {
  // A fresh id ensures that only this marker's acknowledgement can match.
  const std::string id = protocol::new_uuid();
  const Frame marker{Control{Control::Chat{id, "marker", 1}}};
  co_await connection->send(marker);
  try {
    for (;;) {
      const Frame frame = co_await connection->recv();
      const auto* control = std::get_if<Control>(&frame);
      const auto* ack = control ? std::get_if<Control::ChatAck>(control) : nullptr;
      // Every other frame is read and dropped until the matching acknowledgement arrives.
      if (ack && ack->id == id) co_return true;
    }
  } catch (const std::exception&) {
  }
  // Reached only when recv threw before the acknowledgement arrived.
  co_return false;
}

protocol::Transfer incoming_row(const std::string& peer, const std::string& id,
                                protocol::TransferStatus status, std::uint64_t size,
                                std::uint64_t offset) {
  protocol::Transfer t;
  t.id = id;
  t.peer_id = peer;
  t.direction = protocol::Direction::incoming;
  t.name = "flood.bin";
  t.size = size;
  t.offset = offset;
  t.sha256 = std::string(64, 'a');
  t.status = status;
  t.created_at = 1'700'000'000'000;
  return t;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank works like this: with 10 values, p = 90 gives rank 9, which is values[8]; p = 0
  // gives rank 0, clamped to 1, which is the minimum.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace flood
