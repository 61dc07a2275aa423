#pragma once
// The network module's own test of "the agent is going": the calling
// coroutine's cancellation, and the error that ends it. Internal to the
// network module.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace network {

// True once the calling coroutine has been cancelled.
inline boost::asio::awaitable<bool> stopping() {
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_stopped() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace network
