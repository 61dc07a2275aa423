#pragma once
// Requests and answers as the router, the guard and the handlers see them.
//
// The server speaks HTTP through Boost.Beast, but nothing here needs it: a
// handler gets plain strings and a body it pulls on demand, and gives back a
// status, header fields and either a text, a stream of pieces or a WebSocket
// session. Only the server's .cpp knows how these travel over the socket.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"

namespace http {

namespace asio = boost::asio;

// ASCII case-insensitive comparison, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

// Header fields in arrival (or insertion) order; names compare without case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, if the field is present.
  std::optional<std::string_view> get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void add(std::string name, std::string value);
  // Removes every field called `name` and appends one with `value`.
  void set(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Where the bytes of a request body come from: the connection, or a text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `out.size()` bytes; 0 means the body has ended. Throws on a broken
  // connection or a malformed body encoding.
  virtual asio::awaitable<std::size_t> read_some(std::span<char> out) = 0;
  // The Content-Length the client declared, when it declared one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Bytes that have arrived and not been read yet (0 when unknown): a reader
  // that wants to gather large pieces stops gathering once this is 0.
  virtual std::size_t ready() const { return 0; }
};

// A body that is all there already.
std::shared_ptr<BodySource> text_body(std::string text);

// What a handler may tell the server about the connection a request came on.
class ConnectionNote {
 public:
  // The client has shown a credential here (the page's token, the phone's
  // session cookie): at the server's limits this connection gives its place
  // only when no other can, and it gets the server's longer progress bound.
  // Call on the request's own executor, while the request is being served.
  virtual void prove() = 0;
  // Whether the connection has been proved, by this request or an earlier one.
  virtual bool has_proved() const = 0;
  // Whether nobody can read the answer: the client reset the connection or
  // hung up both ways, a write to it failed, or the server has closed the
  // connection. A client that only shut down its sending side still reads
  // (and a plain close cannot be told from that until a write fails): it is
  // not gone. Once this has said so, the server writes the request no
  // answer. Never waits; the same executor rule.
  virtual bool client_gone() = 0;

 protected:
  ~ConnectionNote() = default;
};

// The router-wide limit on bodies read through the request (2 GiB plus 1 MiB).
inline constexpr std::uint64_t kDefaultBodyLimit = 2'148'532'224;

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target, path and query undecoded
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  // The parameters of the matched route template, raw as they stand in the path.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the router from the matched route before the handler runs.
  std::uint64_t body_limit = kDefaultBodyLimit;
  std::shared_ptr<BodySource> body;  // null: no body
  // The connection, set by the server; null for a request built by hand.
  ConnectionNote* connection = nullptr;

  // The raw path: the target up to "?".
  std::string_view path() const;
  // The raw query after "?" (empty when there is none).
  std::string_view query() const;
  bool has_query() const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }

  // The percent-decoded value of path parameter `name`. A value that does not
  // decode to UTF-8 is refused with 400, as the framework would refuse it.
  std::string param(std::string_view name) const;

  // The next piece of the body. Passing `body_limit` in total is refused with 413.
  asio::awaitable<std::size_t> read_some(std::span<char> out);
  // Bytes of the body that a read would find without waiting (0 when unknown).
  std::size_t ready() const { return body ? body->ready() : 0; }
  // Marks the request, and its connection, as proved (see ConnectionNote).
  void prove_connection() {
    proved_ = true;
    if (connection) connection->prove();
  }
  // Whether the request, or an earlier one on its connection, was proved.
  bool proved() const { return proved_ || (connection && connection->has_proved()); }
  // ConnectionNote::client_gone; false for a request built by hand.
  bool client_gone() const { return connection && connection->client_gone(); }
  // The whole body, at most `body_limit` bytes (413 beyond, before reading when the
  // declared length already says so; 400 when reading fails).
  asio::awaitable<std::string> read_body();

 private:
  std::uint64_t body_read_ = 0;
  bool proved_ = false;
};

// One open WebSocket stream, as the session running on it sees it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text frame; false when the stream has ended.
  virtual asio::awaitable<bool> send_text(std::string_view text) = 0;
  // Waits for the next frame from the client (its content is not kept; pings are
  // answered underneath). False when the stream has ended: a close frame, the end
  // of the connection, an error, or the server's drain.
  virtual asio::awaitable<bool> next_frame() = 0;
  // Ends the stream by shutting down and closing the connection, with no Close
  // frame: the client reads the end of the connection, pending waits end with
  // false, and nothing more is sent when the session returns.
  virtual void close_connection() = 0;
};

// Runs on an upgraded connection until the stream ends. When it returns, the
// server sends a normal Close unless the session closed the connection itself.
// When the server drains, the stream is closed with "going away" and the
// session's pending waits are cancelled.
using WebSocketSession = std::function<asio::awaitable<void>(WebSocket&)>;

// A body produced piece by piece; an empty optional ends it.
using BodyPieces = std::function<asio::awaitable<std::optional<std::string>>()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent from these pieces instead of `body`, with
  // `stream_length` as its Content-Length (chunked when it is absent).
  BodyPieces stream;
  std::optional<std::uint64_t> stream_length;
  // With status 101: the server upgrades the connection and runs this session.
  WebSocketSession websocket;
  // When set, cancelling it ends a streamed answer at once by closing its
  // connection, even while the client is not reading.
  std::optional<runtime::CancellationToken> cut;
};

// An answer with a JSON body (content type "application/json").
Response json_response(int status, std::string json);

}  // namespace http
