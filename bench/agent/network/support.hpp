#pragma once
// What both peer-network benchmarks share: a multi-threaded runtime with the
// blocking pool, a bench folder on a real disk, in-process agents, a pair of
// raw connections over loopback and an engine running on one end of it.
//
// The folder is $TAVORIN_BENCH_DIR when set, else /var/tmp; a folder on tmpfs
// is refused, since the disk's syncs are part of what is measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/state/state.hpp"
#include "protocol/records.hpp"
#include "runtime/pool.hpp"
#include "runtime/watch.hpp"
#include "store/database.hpp"
#include "store/session.hpp"
#include "transport/connection.hpp"
#include "transport/identity.hpp"

namespace network_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// An io_context on `threads` threads and the agent's blocking pool. Everything
// made on it (connections, engines, states) must be gone before it is.
class Runtime {
 public:
  explicit Runtime(int threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  runtime::PoolOwner pool_{4};
  std::vector<std::thread> threads_;
};

// A fresh folder under the bench folder, removed with everything in it.
class BenchDir {
 public:
  explicit BenchDir(const char* name);
  ~BenchDir();
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Why the bench folder cannot be used (tmpfs), or nothing.
std::optional<std::string> unsuitable_folder();

// An agent's state on a data directory of its own, without listener or dialler.
struct Agent {
  Agent(const fs::path& dir, const state::Timing& timing);
  transport::KeyPair keys;
  protocol::Device device;
  std::shared_ptr<state::State> state;
  fs::path data_dir;
};

// Pins each side's key in the other's store, as a finished pairing would.
void pair(Agent& a, Agent& b);

// Only the bench's wakes start a flush, and a quiet peer is never dropped.
state::Timing wake_only();

// One row as the store writes it, inside the caller's transaction.
template <class Record>
void insert_row(store::Session& s, std::string_view insert, const Record& r) {
  s.db().prepare(insert).bind(1, r.id).bind(2, r.peer_id).bind(3, protocol::to_json(r)).run();
}

// Two ends of one authenticated connection over 127.0.0.1.
struct Link {
  std::optional<transport::Connection> initiator;
  std::optional<transport::Connection> responder;
};
Link connect(Runtime& rt, const std::vector<std::uint8_t>& initiator_key,
             const std::vector<std::uint8_t>& responder_key);

// `network::ready` on one end of a link, as a session registered under `token`
// runs it; dropped (as its session would drop it) when this goes.
class Engine {
 public:
  Engine(Runtime& rt, std::shared_ptr<state::State> state, transport::Connection& connection,
         std::string peer_id, std::string token);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // The engine's error when it has ended, else nothing.
  std::optional<std::string> ended() const;

 private:
  std::optional<runtime::WatchReceiver<bool>> close_;
  std::optional<runtime::WatchSender<bool>> alive_;
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal cancel_;
  std::shared_future<std::string> outcome_;
};

}  // namespace network_bench
