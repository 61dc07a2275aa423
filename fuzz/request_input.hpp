#pragma once
// The input form shared by the HTTP request fuzz targets, and a way to run a
// handler to its end without sockets.
//
// Input: one flag byte, then lines "method", "target", header lines "name:value"
// (at most 16) up to an empty line, and the rest as the body.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace fuzz_input {

namespace asio = boost::asio;

struct Input {
  std::uint8_t flags = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline Input split(std::string_view data) {
  Input in;
  if (data.empty()) return in;
  in.flags = static_cast<std::uint8_t>(data.front());
  data.remove_prefix(1);
  auto line = [&]() -> std::optional<std::string_view> {
    if (data.empty()) return std::nullopt;
    const auto nl = data.find('\n');
    const std::string_view out = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    return out;
  };
  in.method = std::string(line().value_or(""));
  in.target = std::string(line().value_or(""));
  for (int i = 0; i < 16; ++i) {
    const auto field = line();
    if (!field || field->empty()) break;
    const auto colon = field->find(':');
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : field->substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    in.headers.emplace_back(std::string(field->substr(0, colon)), std::string(value));
  }
  in.body = std::string(data);
  return in;
}

[[noreturn]] inline void fail() {
  std::abort();
}

inline void expect(bool condition) {
  if (!condition) fail();
}

// Runs `task` on a local io_context until it is done. Nothing here waits on
// anything outside, so a task that has not finished when the context runs out
// of work would wait for ever: a hang.
template <typename T>
T drive(asio::awaitable<T> task) {
  static asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    done = true;
    failure = e;
    if (!e) result = std::move(value);
  });
  io.restart();
  io.run();
  expect(done);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace fuzz_input
