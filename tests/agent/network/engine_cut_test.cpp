// The file road with a cut: two paired agents, the sender reaching the receiver
// through a loopback proxy that cuts the link inside the third chunk. Only the
// durable offset survives: the partial file is cut back to it, the sender
// resumes from it, and nothing is hashed again before the final check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "agent/files/fault.hpp"
#include "agent/network/engine.hpp"
#include "files/support.hpp"
#include "protocol/uuid.hpp"
#include "support.hpp"

namespace network_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using protocol::Direction;
using protocol::Transfer;
using protocol::TransferStatus;

constexpr std::uint64_t kMiB = 1 << 20;

// Forwards loopback connections to `target`. Armed, it cuts the connection it
// carries once `cut_after` bytes went toward the target; blocked, it closes
// every new connection at once.
class Proxy {
 public:
  explicit Proxy(uint16_t target) : target_(target) {
    asio::co_spawn(runtime_.executor(), accept_loop(), asio::detached);
  }
  ~Proxy() { runtime_.shutdown(); }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<std::uint64_t> cut_after{UINT64_MAX};
  std::atomic<bool> blocked{false};
  std::atomic<bool> cut{false};
  // Bytes per second toward the target; 0: as fast as the sockets go.
  std::atomic<std::uint64_t> rate{0};

 private:
  struct Link {
    tcp::socket in, out;
    std::uint64_t forwarded = 0;
    void close() {
      boost::system::error_code ignored;
      in.close(ignored);
      out.close(ignored);
    }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket in = co_await acceptor_.async_accept(asio::use_awaitable);
      if (blocked) continue;  // the socket closes here
      tcp::socket out(runtime_.executor());
      co_await out.async_connect({asio::ip::address_v4::loopback(), target_}, asio::use_awaitable);
      auto link = std::make_shared<Link>(Link{std::move(in), std::move(out)});
      asio::co_spawn(runtime_.executor(), pump(link, true), asio::detached);
      asio::co_spawn(runtime_.executor(), pump(link, false), asio::detached);
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Link> link, bool toward_target) {
    tcp::socket& from = toward_target ? link->in : link->out;
    tcp::socket& to = toward_target ? link->out : link->in;
    std::vector<char> buffer(toward_target ? 16 * 1024 : 64 * 1024);
    try {
      for (;;) {
        const std::size_t n =
            co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        if (toward_target) {
          std::lock_guard lock(mutex_);
          link->forwarded += n;
          if (link->forwarded > cut_after) {
            cut_after = UINT64_MAX;
            cut = true;
            link->close();
            co_return;
          }
        }
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        if (toward_target && rate > 0) {
          asio::steady_timer pause(runtime_.executor(),
                                   std::chrono::microseconds(n * 1'000'000 / rate));
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
    } catch (const std::exception&) {
      std::lock_guard lock(mutex_);
      link->close();
    }
  }

  runtime::test::Runtime runtime_{2};
  uint16_t target_;
  tcp::acceptor acceptor_{runtime_.io(), {asio::ip::address_v4::loopback(), 0}};
  std::mutex mutex_;
};

TEST(EngineCut, FileResumesFromTheDurableOffsetAfterACut) {
  files::fault::Scope faults;
  LogLines log;
  std::mutex sent_mutex;
  std::vector<std::uint64_t> sent;  // fragment offsets, in order
  network::engine_seams().fragment_sent = [&](const std::string&, std::uint64_t offset) {
    std::lock_guard lock(sent_mutex);
    sent.push_back(offset);
  };
  struct Reset {
    ~Reset() { network::engine_seams() = {}; }
  } reset;

  Agent::Options sender_options("alpha");
  sender_options.reconnect = true;
  sender_options.timing.stream_log = {};  // every stream start is written at once
  Agent a(sender_options);
  Agent b("bravo");
  pair_directly(a, b);
  Proxy proxy(b.port());
  a.observe(b.id(), {"127.0.0.1"}, proxy.port());

  const std::string content = files::test::pattern(5 * kMiB + 7);
  const Transfer upload = seed_upload(a, b, "film.mkv", content);
  const auto snapshot = a.data_dir() / "spool" / (upload.id + ".send");
  const auto partial = b.data_dir() / "spool" / (upload.id + ".part");

  ASSERT_TRUE(eventually([&] { return b.store().transfer_exists(upload.id); }, 15s));
  files::fault::start_trace();
  proxy.cut_after = 2 * kMiB + 300'000;  // inside the third chunk
  b.run(b.state().transfer_action(upload.id, "accept"));

  // The cut: the receiver's teardown leaves the durable prefix, paused.
  ASSERT_TRUE(eventually([&] { return proxy.cut.load(); }, 10s));
  proxy.blocked = true;
  ASSERT_TRUE(eventually([&] { return !b.active_token(a.id()) && !a.active_token(b.id()); }));
  // The registration goes before the teardown saves the transfer, and the save
  // before it cuts the partial file back: wait for both.
  EXPECT_TRUE(eventually([&] {
    return b.store().transfer(upload.id).status == TransferStatus::paused &&
           std::filesystem::file_size(partial) == 2 * kMiB;
  }));
  EXPECT_EQ(b.store().transfer(upload.id).status, TransferStatus::paused);
  EXPECT_EQ(b.store().transfer(upload.id).offset, 2 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(partial), 2 * kMiB);
  std::size_t sent_before_cut = 0;
  {
    std::lock_guard lock(sent_mutex);
    sent_before_cut = sent.size();
  }

  proxy.blocked = false;
  ASSERT_TRUE(eventually(
      [&] { return a.store().transfer(upload.id).status == TransferStatus::completed; }, 15s));
  EXPECT_EQ(b.store().transfer(upload.id).status, TransferStatus::completed);

  EXPECT_EQ(log.matching({"transfer stream starting", upload.id, "offset=2097152"}).size(), 1u);
  {
    std::lock_guard lock(sent_mutex);
    ASSERT_GT(sent.size(), sent_before_cut);
    for (std::size_t i = sent_before_cut; i < sent.size(); ++i)
      EXPECT_GE(sent[i], 2 * kMiB) << "fragment " << i << " below the durable offset";
  }
  // The partial file is read back only once a chunk of it is synced (the
  // running digest), and the final check reads the rest after its last write.
  const auto trace = files::fault::trace();
  std::size_t last_write = 0, first_sync = trace.size(), first_read = trace.size(), last_read = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].path.find(upload.id + ".part") == std::string::npos) continue;
    if (trace[i].op == files::fault::Op::write) last_write = i;
    if (trace[i].op == files::fault::Op::sync && first_sync == trace.size()) first_sync = i;
    if (trace[i].op == files::fault::Op::read) {
      if (first_read == trace.size()) first_read = i;
      last_read = i;
    }
  }
  EXPECT_GT(first_read, first_sync);
  EXPECT_GT(last_read, last_write);

  EXPECT_EQ(files::test::read_file(b.data_dir() / "downloads" / (upload.id + "-film.mkv")),
            content);
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_FALSE(std::filesystem::exists(partial));
}

// A chunk takes longer to stream than the silence limit: the peer's records
// wait meanwhile, and count as activity; the session stays and the file arrives.
TEST(EngineCut, SlowLinkKeepsTheSessionAndTheFileArrives) {
  Agent::Options sender_options("alpha");
  sender_options.timing.silence = 600ms;
  Agent a(sender_options);
  Agent::Options receiver_options("bravo");
  receiver_options.timing.silence = 600ms;
  Agent b(receiver_options);
  pair_directly(a, b);
  Proxy proxy(b.port());
  proxy.rate = 1'000'000;  // about a second per chunk
  a.observe(b.id(), {"127.0.0.1"}, proxy.port());
  const std::string content = files::test::pattern(2 * kMiB);
  const Transfer upload = seed_upload(a, b, "slow.bin", content);
  a.dial_detached(b.id());
  ASSERT_TRUE(eventually([&] { return b.store().transfer_exists(upload.id); }));
  const auto token = b.active_token(a.id());
  b.run(b.state().transfer_action(upload.id, "accept"));
  ASSERT_TRUE(eventually(
      [&] { return a.store().transfer(upload.id).status == TransferStatus::completed; }, 20s));
  EXPECT_EQ(b.active_token(a.id()), token) << "the same session carried the whole file";
  EXPECT_EQ(files::test::read_file(b.data_dir() / "downloads" / (upload.id + "-slow.bin")),
            content);
}

}  // namespace
}  // namespace network_test
