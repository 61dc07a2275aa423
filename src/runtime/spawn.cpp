#include "runtime/spawn.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace runtime {

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           ErrorSink on_error) {
  boost::asio::co_spawn(ex, std::move(task), [sink = std::move(on_error)](std::exception_ptr e) {
    if (!e || !sink) return;
    try {
      sink(e);
    } catch (...) {
      // A failing reporter must not take the io_context thread down with it.
    }
  });
}

boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
    return strand->get_inner_executor();
  return ex;
}

}  // namespace runtime
