#pragma once
// What the hostile-peer tool needs around a real agent process: its data
// directory seeded as a stored file of any release would hold it (the tables
// and rows only; the agent adds its own indexes and counts when it opens it),
// the process itself, the local API as the page uses it, the agent's memory
// and descriptors from /proc, counts read from its database beside it, and a
// paired peer on a raw connection that the agent dials.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_process.hpp"
#include "protocol/records.hpp"
#include "transport/connection.hpp"
#include "transport/identity.hpp"

namespace flood {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMiB = 1 << 20;

// "<prefix>-0000-4000-8000-<n as 12 digits>": a canonical UUID per number.
std::string numbered_id(int n, const char* prefix = "30000000");

// The tables every release reads and `rows` in them, in one transaction; a
// trust row pins each device in `paired` with its key.
struct Seed {
  std::vector<protocol::Trust> paired;
  std::vector<protocol::Message> messages;
  std::vector<protocol::Transfer> transfers;
};
void seed(const fs::path& database, const Seed& rows);

// A count from the agent's database, read beside the running agent.
std::int64_t count(const fs::path& database, const std::string& query);

using network_bench::AgentProcess;
using network_bench::cpu_seconds;
using network_bench::open_descriptors;
using network_bench::status_kib;

// The agent on `data` (no discovery, ports of its own choosing), told that
// `peer` (id@ip:port) is there when it is not empty.
AgentProcess start_agent(const std::string& binary, const fs::path& data, const std::string& peer);
// The local API's port, from the ready line; exits when it does not come.
int http_port(const AgentProcess& agent);

// The local API as the page uses it: the token from /api/v1/session, then
// changes with the page's Origin and the token. One connection per request.
class Api {
 public:
  explicit Api(int port);
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer get(const std::string& path) const;
  Answer post(const std::string& path, const std::string& json = "") const;

 private:
  Answer request(const std::string& head, const std::string& body = "") const;
  int port_;
  std::string token_;
};

// A paired device on a raw connection: it listens, the agent dials it, and it
// answers Hello and Ready as a session of its own would.
struct Peer {
  asio::io_context io;
  transport::KeyPair keys = transport::keypair();
  std::string id = transport::device_id(keys.public_key);
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::optional<transport::Connection> connection;

  Peer();
  protocol::Device device() const { return {id, "flood peer", "linux"}; }
  protocol::Trust trust() const;
  std::string address() const;  // id@127.0.0.1:port, for --peer
  // Runs `task` on `io` until it ends.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::milliseconds(10));
    return future.get();
  }
  asio::awaitable<void> accept();
  // Sends a chat and reads until its acknowledgement: everything sent before
  // it has been handled. False when the connection ended first.
  asio::awaitable<bool> settled();
};

// An incoming transfer from `peer`'s side as the agent stores it.
protocol::Transfer incoming_row(const std::string& peer, const std::string& id,
                                protocol::TransferStatus status, std::uint64_t size,
                                std::uint64_t offset);

// Percentiles of durations in milliseconds (nearest rank).
double percentile(std::vector<double> values, double p);

}  // namespace flood
