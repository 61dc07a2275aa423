#pragma once
// A loopback TCP relay between two agents: it forwards every connection made to
// its port on to a target port, counts the bytes of each direction, and cuts or
// stalls its links on command. One thread of its own; every call is thread-safe.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace e2e {

class Relay {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const { return port_; }
  // Where later connections go: an agent restarted on an ephemeral port moves.
  void target(std::uint16_t port);
  // Closes every live link at once, as a pulled cable would look to both ends.
  void cut();
  // While stalled nothing is read or written; the links stay open.
  void stall(bool on);
  // While blocked, new connections are closed as soon as they are accepted.
  void block(bool on);

  // Bytes delivered from the dialling side to the target, and back.
  std::uint64_t forward() const { return forward_; }
  std::uint64_t backward() const { return backward_; }
  int links() const;

 private:
  struct Link;
  void run();
  void accept_one();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::uint16_t> target_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> blocked_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> forward_{0};
  std::atomic<std::uint64_t> backward_{0};
  mutable std::mutex mutex_;
  std::vector<Link*> links_;
  std::thread thread_;
};

}  // namespace e2e
