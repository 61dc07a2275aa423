#pragma once
// Strangers that connect to an agent's peer port from 127.0.0.2 and up, go one
// step into the protocol, hang up and connect again at once: what a hostile
// host on the LAN can do without ever holding a connection for long.
#include <atomic>
#include <cstdint>
#include <memory>

namespace network_bench {

enum class ChurnStep {
  nothing,  // connect, then close
  noise,    // the preamble and Noise's first message; the agent's answer read
  hello,    // a fresh key through Noise, Hello as a device asking to pair
  pairing,  // as hello, then the commitments opened: as far as a pairing goes undecided
  squat,    // as pairing, then held until the agent ends it (nobody ever decides)
};

// The step named on a command line ("nothing", "noise", "hello", "pairing",
// "squat"); false when the name is none of them.
bool churn_step(const char* name, ChurnStep& step);

// `addresses` x `per_address` strangers against 127.0.0.1:`port`, each on its
// own strand of a runtime of their own on `threads` threads; `total`
// connections in all, 0 for as many as they make until stopped. Each connection's life is bounded
// (10 s) except a squatter's hold, so a wedged agent never wedges the strangers.
class Churn {
 public:
  Churn(std::uint16_t port, ChurnStep step, int addresses, int per_address, std::uint64_t total = 0,
        int threads = 2);
  ~Churn();
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  // Connections begun so far, and those that got through their step.
  std::uint64_t connections() const;
  std::uint64_t through() const;
  // Whether every stranger has ended: after `stop`, or once `total` were made.
  bool ended() const;
  // Ends every stranger (a pending step is cancelled) and waits for them.
  void stop();

 private:
  struct Crowd;
  std::shared_ptr<Crowd> crowd_;
};

}  // namespace network_bench
