#pragma once
// The authenticated, encrypted link to one peer over a TCP stream: a
// nine-byte preamble, a Noise XX handshake, then length-prefixed encrypted
// records carrying frames in both directions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/frame.hpp"

namespace transport {

namespace noise {
class CipherState;
}

// Every wait on a peer is bounded; tests shorten these.
struct Limits {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);  // whole handshake
  std::chrono::steady_clock::duration write = std::chrono::seconds(20);      // each record
};

class Connection {
 public:
  // Runs the handshake on a connected stream (which the connection takes
  // over) within `limits.handshake`. `initiator` is true on the side that
  // dialled; `pairing` is the flag the initiator announces (the responder's
  // flag comes from the preamble it reads). Fails with "handshake timed out",
  // "unknown protocol", "invalid handshake size", "missing remote key", an
  // I/O or a Noise error; the stream is closed then. `received`, when given,
  // is called after each whole handshake message read from the peer (on the
  // responder the preamble with the first message, then the third), never for
  // a part of one.
  static boost::asio::awaitable<Connection> connect(boost::asio::ip::tcp::socket stream,
                                                    std::span<const std::uint8_t> private_key,
                                                    bool initiator, bool pairing,
                                                    Limits limits = {},
                                                    std::function<void()> received = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  // Stops the reader and closes the stream (on the connection's strand, so
  // it is safe from any thread). Release connections before the io_context
  // they were made on is destroyed; after it has merely stopped is fine.
  ~Connection();

  // Closes the stream at once (on the connection's strand, so it is safe from
  // any thread, and without cancelling anything): a send waiting on the peer
  // fails at once with the socket's error, the reader ends, and every later send
  // and receive fails with "connection closed". The connection is still to be
  // destroyed by its owner.
  void close() noexcept;

  // Encodes, encrypts and writes one record. A frame that does not encode
  // is refused before anything is written. After a failed or timed-out write
  // ("socket write timed out") every later send fails with "connection closed":
  // a nonce was spent or a partial record is on the wire. One send at a time.
  // A cancelled caller still waits for its record to be written or to fail
  // (at most the write limit); the cancellation is seen at its next wait.
  boost::asio::awaitable<void> send(const protocol::Frame& frame);
  boost::asio::awaitable<void> control(const protocol::Control& control);

  // The next received frame, the reader's error (delivered once), then
  // "connection closed" for ever. One receive at a time.
  boost::asio::awaitable<protocol::Frame> recv();
  // True when recv would complete without waiting: a frame or the reader's
  // error is queued, or the connection is closed. Never waits; call it from
  // the task that receives.
  bool result_waiting() const;
  // As recv, but a data record fails with "application data before authorization".
  boost::asio::awaitable<protocol::Control> recv_control();

  std::vector<std::uint8_t> remote_key;      // the peer's static public key (32 bytes)
  std::vector<std::uint8_t> handshake_hash;  // 32 bytes; its hex is the session token
  bool pairing = false;                      // the preamble's pairing flag

  struct Link;  // what the reader task shares with the owner

 private:
  Connection(std::shared_ptr<Link> link, std::unique_ptr<noise::CipherState> sender, Limits limits);
  static boost::asio::awaitable<Connection> handshake(boost::asio::ip::tcp::socket stream,
                                                      std::vector<std::uint8_t> private_key,
                                                      bool initiator, bool pairing, Limits limits,
                                                      std::function<void()> received);
  void drop() noexcept;

  std::shared_ptr<Link> link_;
  std::unique_ptr<noise::CipherState> sender_;
  Limits limits_;
  bool send_broken_ = false;
  bool recv_ended_ = false;
  bool sending_ = false;
};

}  // namespace transport
